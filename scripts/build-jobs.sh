# shellcheck shell=bash
# Sourced by the scripts that build: how many compile and link jobs to run at
# once. One a core, but no more than the memory available now holds at the
# given MiB a job: a job that runs short of memory is killed (or the machine
# stalls), and the heaviest objects, the sanitized test batches, compile near
# the end of a build, when nothing is left to wait for but them. The figures
# a job takes are in docs/measured-figures.md (what the build needs).
#
# Run directly, it prints the count a build would use now and what sets it:
#
#   bash scripts/build-jobs.sh [MiB a job]     (default BUILD_JOB_MB, else 1800)
#
# BUILD_JOBS_SYSTEM_ROOT (unset: the system itself) is put before /proc and
# /sys in every path read here, so that a test can give a made-up memory
# figure and cgroup tree.

# jobs_within <cores> <available KiB> <MiB a job>: the smaller of the cores
# and the jobs the memory holds, and at least one.
jobs_within() {
  local cores="$1" available_kib="$2" job_mib="$3"
  local by_memory=$((available_kib / (job_mib * 1024)))
  local jobs=$((cores < by_memory ? cores : by_memory))
  echo $((jobs < 1 ? 1 : jobs))
}

# own_cgroup <controller>: this process's cgroup path as /proc/self/cgroup
# gives it, in the v1 hierarchy that holds the controller ("memory"), or in
# the v2 hierarchy (line "0::<path>") for an empty controller; nothing when
# no line names it. A path that climbs out of the hierarchy as this process
# sees it (a cgroup namespace shows "/.." there) reads as its root.
own_cgroup() {
  local controller="$1" line rest list path
  [ -r "${BUILD_JOBS_SYSTEM_ROOT:-}/proc/self/cgroup" ] || return 0
  while IFS= read -r line; do
    rest=${line#*:} list=${rest%%:*} path=${rest#*:}
    if { [ -z "$controller" ] && [ "${line%%:*}" = 0 ] && [ -z "$list" ]; } ||
      { [ -n "$controller" ] && [[ ",$list," == *",$controller,"* ]]; }; then
      if [[ "$path" != /* || "$path" == */.. || "$path" == */../* ]]; then path=/; fi
      echo "$path"
      return
    fi
  done <"${BUILD_JOBS_SYSTEM_ROOT:-}/proc/self/cgroup"
}

# available_memory: "<KiB> <what sets it>", the KiB this process may still
# take: MemAvailable from /proc/meminfo, or less where the memory limit of its
# own cgroup, or of a cgroup above it, leaves less (cgroup v2, or v1's memory
# controller; a limit set with systemd-run -p MemoryMax= sits on a nested
# cgroup). A cgroup's use counts its page cache, which the kernel takes back
# under pressure: its inactive file pages are left out, as MemAvailable
# leaves them out.
available_memory() {
  local root="${BUILD_JOBS_SYSTEM_ROOT:-}" available why mount path limit_file use_file inactive_key
  local folder limit used inactive left
  available=$(awk '$1 == "MemAvailable:" { print $2 }' "$root/proc/meminfo" 2>/dev/null) || available=""
  [[ "$available" =~ ^[0-9]+$ ]] || available=0
  why="/proc/meminfo's MemAvailable"
  if [ -f "$root/sys/fs/cgroup/cgroup.controllers" ]; then
    mount="$root/sys/fs/cgroup" path=$(own_cgroup "")
    limit_file=memory.max use_file=memory.current inactive_key=inactive_file
  elif [ -d "$root/sys/fs/cgroup/memory" ]; then
    mount="$root/sys/fs/cgroup/memory" path=$(own_cgroup memory)
    limit_file=memory.limit_in_bytes use_file=memory.usage_in_bytes inactive_key=total_inactive_file
  fi
  if [ -n "${mount:-}" ]; then
    path=${path:-/}
    # The cgroup itself, then each one above it up to the root.
    while :; do
      folder="$mount${path%/}"
      limit=$(cat "$folder/$limit_file" 2>/dev/null) || limit=""
      # "max", or v1's "no limit" (a page short of 2^63), is no limit.
      if [[ "$limit" =~ ^[0-9]+$ ]] && [ "${#limit}" -lt 19 ]; then
        used=$(cat "$folder/$use_file" 2>/dev/null) || used=0
        [[ "$used" =~ ^[0-9]+$ ]] || used=0
        inactive=$(awk -v key="$inactive_key" '$1 == key { print $2 }' "$folder/memory.stat" 2>/dev/null) ||
          inactive=""
        if [[ "$inactive" =~ ^[0-9]+$ ]] && [ "$inactive" -le "$used" ]; then used=$((used - inactive)); fi
        left=$(((limit - used) / 1024))
        if [ "$left" -lt 0 ]; then left=0; fi
        if [ "$left" -lt "$available" ]; then
          available=$left
          why="what the memory limit of the cgroup '$path' leaves: $((limit / 1048576)) MiB, $((used / 1048576)) MiB in use"
        fi
      fi
      [ "$path" = / ] && break
      path=${path%/*}
      path=${path:-/}
    done
  fi
  echo "$available $why"
}

# available_kib: the KiB of available_memory alone.
available_kib() {
  local memory
  memory=$(available_memory)
  echo "${memory%% *}"
}

# jobs_report <MiB a job> <who asks>: "<jobs> <cores> <line saying why>", or
# status 1 with the refusal on standard error for a figure that is no whole
# number above 0.
jobs_report() {
  local job_mib="$1" who="$2" cores memory available why jobs
  # Digits only, no leading 0 (bash reads 010 as octal).
  if ! [[ "$job_mib" =~ ^[1-9][0-9]{0,8}$ ]]; then
    echo "$who: BUILD_JOB_MB must be a whole number of MiB from 1 to 999999999, not '$job_mib'" >&2
    return 1
  fi
  cores=$(nproc)
  memory=$(available_memory)
  available=${memory%% *} why=${memory#* }
  jobs=$(jobs_within "$cores" "$available" "$job_mib")
  if [ "$jobs" -lt "$cores" ]; then
    echo "$jobs $cores $who: $jobs build jobs on $cores cores: $((available / 1024)) MiB available, $job_mib MiB a job ($why)"
  else
    echo "$jobs $cores $who: $jobs build jobs, one a core: $((available / 1024)) MiB available, $job_mib MiB a job ($why)"
  fi
}

# build_jobs <MiB a job> <who asks>: the job count for this machine now, said
# on standard error when the memory, not the cores, bounds it; a figure that
# is no whole number above 0 is refused (status 1).
build_jobs() {
  local report jobs cores
  report=$(jobs_report "$1" "$2") || return 1
  read -r jobs cores report <<<"$report"
  if [ "$jobs" -lt "$cores" ]; then echo "$report" >&2; fi
  echo "$jobs"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  report=$(jobs_report "${1:-${BUILD_JOB_MB:-1800}}" build-jobs.sh) || exit 1
  read -r _ _ report <<<"$report"
  echo "$report"
fi
