#!/usr/bin/env bash
# Runs a smoke command that must end on an undefined-behaviour report: passes
# only when the command failed and the report is in its output.
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output" | tail -n 30
if [ "$status" -eq 0 ]; then
  echo "expect_halt: the run passed although it met undefined behaviour"
  exit 1
fi
if ! printf '%s\n' "$output" | grep -q 'runtime error:'; then
  echo "expect_halt: the run failed (status $status) without an undefined-behaviour report"
  exit 1
fi
echo "expect_halt: undefined behaviour ended the run (status $status)"
