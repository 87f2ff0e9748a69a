#!/usr/bin/env bash
# Sources the generated bash completion of quenbrill and checks what it
# offers at a few places of a command line.
set -u
source "$1"
status=0
expect() {  # expect "WANTED REPLIES" WORD...
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _quenbrill 2>/dev/null
  local got="${COMPREPLY[*]}"
  if [[ $got != "$want" ]]; then
    echo "after '$*': expected [$want], got [$got]"
    status=1
  fi
}
expect "convert compose" quenbrill co
expect "--shard --skip-existing --style --sheet --subsampling --strip --strict" quenbrill convert --s
expect "" quenbrill convert --shard 1
expect "444 422 420" quenbrill apply in.png out.jpg --subsampling ""
expect "JPEG_Quality=" quenbrill apply in.png out.jpg --param JPEG_Q
expect "cartoon-colours cartoon-outline" quenbrill convert -s cartoon-
expect "Cartoon\\ Colours Cartoon\\ Outline" quenbrill convert --style "Cartoon\\ "
expect "1 10 11 12" quenbrill convert -s 1
expect "jpg" quenbrill convert -o out -f j
expect "softlight softdodge softburn" quenbrill compose a.png b.png c.png --op soft
expect "blur=" quenbrill apply in.png out.png bl
expect "bcs= blur=" quenbrill apply -q in.png out.png blur=2 b
expect "box bicubic" quenbrill apply in.png out.png --filter b
expect "scale=" quenbrill apply in.png out.png --resize 50% sc
expect "--resize" quenbrill apply --r
expect "--tsv" quenbrill info --t
expect "" quenbrill styles x
exit $status
