# shellcheck shell=bash
# Sourced by the scripts that build: how many compile and link jobs to run at
# once. One a core, but no more than the memory available now holds at the
# given MiB a job: a job that runs short of memory is killed (or the machine
# stalls), and the heaviest objects, the sanitized test batches, compile near
# the end of a build, when nothing is left to wait for but them. The figures
# a job takes are in docs/measured-figures.md (what the build needs).

# jobs_within <cores> <available KiB> <MiB a job>: the smaller of the cores
# and the jobs the memory holds, and at least one.
jobs_within() {
  local cores="$1" available_kib="$2" job_mib="$3"
  local by_memory=$((available_kib / (job_mib * 1024)))
  local jobs=$((cores < by_memory ? cores : by_memory))
  echo $((jobs < 1 ? 1 : jobs))
}

# available_kib: MemAvailable from /proc/meminfo, or less where this
# process's memory cgroup has a limit that leaves less (cgroup v2 or v1, as
# seen from here). The cgroup's use counts its page cache, which the kernel
# takes back under pressure: its inactive file pages are left out, as
# MemAvailable leaves them out.
available_kib() {
  local available limit="" used="" folder="" stat="" inactive
  available=$(awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo)
  if [ -r /sys/fs/cgroup/memory.max ]; then
    folder=/sys/fs/cgroup limit=$(cat $folder/memory.max) used=$(cat $folder/memory.current 2>/dev/null || echo 0)
    stat=inactive_file
  elif [ -r /sys/fs/cgroup/memory/memory.limit_in_bytes ]; then
    folder=/sys/fs/cgroup/memory limit=$(cat $folder/memory.limit_in_bytes)
    used=$(cat $folder/memory.usage_in_bytes 2>/dev/null || echo 0)
    stat=total_inactive_file
  fi
  if [ -n "$stat" ]; then
    inactive=$(awk -v key="$stat" '$1 == key { print $2 }' "$folder/memory.stat" 2>/dev/null)
    if [[ "$inactive" =~ ^[0-9]+$ ]] && [[ "$used" =~ ^[0-9]+$ ]] && [ "$inactive" -le "$used" ]; then
      used=$((used - inactive))
    fi
  fi
  # "max", or v1's "no limit" (a page short of 2^63), leaves MemAvailable.
  if [[ "$limit" =~ ^[0-9]+$ ]] && [ "${#limit}" -lt 19 ] && [[ "$used" =~ ^[0-9]+$ ]]; then
    local left=$(((limit - used) / 1024))
    if [ "$left" -lt "$available" ]; then available=$((left < 0 ? 0 : left)); fi
  fi
  echo "$available"
}

# build_jobs <MiB a job> <who asks>: the job count for this machine now, said
# on standard error when the memory, not the cores, bounds it; a figure that
# is no whole number above 0 is refused (status 1).
build_jobs() {
  local job_mib="$1" who="$2" cores available jobs
  # Digits only, no leading 0 (bash reads 010 as octal).
  if ! [[ "$job_mib" =~ ^[1-9][0-9]{0,8}$ ]]; then
    echo "$who: BUILD_JOB_MB must be a whole number of MiB from 1 to 999999999, not '$job_mib'" >&2
    return 1
  fi
  cores=$(nproc)
  available=$(available_kib)
  jobs=$(jobs_within "$cores" "$available" "$job_mib")
  if [ "$jobs" -lt "$cores" ]; then
    echo "$who: $jobs build jobs on $cores cores: $((available / 1024)) MiB available, $job_mib MiB a job" >&2
  fi
  echo "$jobs"
}
