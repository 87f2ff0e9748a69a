#!/usr/bin/env bash
# A big batch as a Slurm job array: every task of the array converts its own
# share of one list of photos, and a task run again skips what is done.
#
#   find /data/photos -type f -name '*.jpg' > list.txt
#   sbatch --array=0-15 examples/slurm-batch.sh list.txt /data/comics --style 3
#
# Task i of the array (SLURM_ARRAY_TASK_ID, from SLURM_ARRAY_TASK_MIN) takes
# share i - MIN + 1 of SLURM_ARRAY_TASK_COUNT, so the array must be one
# unbroken range (0-15 or 1-16; no step, no list). Give every task the same
# list: the shares are cut from its order. Options after OUTDIR go to
# quenbrill convert. A task's exit status is quenbrill's: 0 done, 1 some
# photos failed (named in the log), 2 a usage error, 143 or 130 stopped by
# scancel or a time limit (requeue it: --skip-existing goes on).
#SBATCH --job-name=quenbrill
#SBATCH --cpus-per-task=8
#SBATCH --mem=16G
#SBATCH --time=04:00:00
#SBATCH --output=quenbrill-%A_%a.log
set -euo pipefail

usage="usage: sbatch --array=0-N $0 LIST OUTDIR [CONVERT-OPTION...]"
list=${1:?$usage}
out=${2:?$usage}
shift 2
: "${SLURM_ARRAY_TASK_ID:?not a task of a job array: $usage}"
: "${SLURM_ARRAY_TASK_COUNT:?not a task of a job array: $usage}"
min=${SLURM_ARRAY_TASK_MIN:-0}
max=${SLURM_ARRAY_TASK_MAX:-$((min + SLURM_ARRAY_TASK_COUNT - 1))}
if [ $((max - min + 1)) -ne "$SLURM_ARRAY_TASK_COUNT" ]; then
  echo "slurm-batch: the array ${min}-${max} has gaps (${SLURM_ARRAY_TASK_COUNT} tasks);" \
    "give one unbroken range such as --array=0-$((SLURM_ARRAY_TASK_COUNT - 1))" >&2
  exit 2
fi

exec quenbrill convert --files-from "$list" \
  --shard "$((SLURM_ARRAY_TASK_ID - min + 1))/$SLURM_ARRAY_TASK_COUNT" \
  --threads "${SLURM_CPUS_PER_TASK:-1}" --skip-existing -o "$out" "$@"
