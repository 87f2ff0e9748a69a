# The check harness of the packaging tests, sourced by them after they set
# check_name (the prefix of every line) and work (a scratch folder).
#   check NAME COMMAND...   runs the command, counts it and reports it, with
#                           its output when it fails
#   check_summary           prints the counts; fails when a check failed
passed=0
failed=0
check() {
  local name=$1
  shift
  if "$@" >"$work/last.log" 2>&1; then
    passed=$((passed + 1))
    echo "$check_name: ok   $name"
  else
    failed=$((failed + 1))
    echo "$check_name: FAIL $name"
    sed 's/^/    /' "$work/last.log"
  fi
}
check_summary() {
  echo "$check_name: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
