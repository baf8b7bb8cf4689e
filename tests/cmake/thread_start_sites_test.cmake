# Every thread under src/ starts through startThread (src/platform/thread_start.*),
# which takes the thread's scheduling class, and only that helper and the
# platform layer under it set a thread's class. Fails naming each source line
# that starts a thread (std::thread or std::jthread constructed, a container
# or pointer of them, std::async, pthread_create, thrd_create) or sets a
# thread's class anywhere else. Reads the sources as text: a few regular
# expressions over a few hundred files, well under a second.
#
# -DSOURCE_DIR=<the project's src folder>
cmake_minimum_required(VERSION 3.20)

set(start_forms
  "std::j?thread[ \t]*[({]"
  "std::j?thread[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*[({]"
  "<[ \t]*std::j?thread[ \t]*>"
  "std::async[ \t]*[(<]"
  "pthread_create[ \t]*\\("
  "thrd_create[ \t]*\\(")
set(class_forms
  "setCurrentThreadTimeCritical[ \t]*\\("
  "setCurrentThreadNormalPriority[ \t]*\\("
  "pthread_setschedparam[ \t]*\\("
  "sched_setscheduler[ \t]*\\("
  "sched_setattr[ \t]*\\(")

# Sets <out> to the forms of <forms> that <line> holds, code only: a line
# comment's text is no code.
function(forms_in line forms out)
  string(REGEX REPLACE "//.*$" "" code "${line}")
  set(found "")
  foreach(form ${forms})
    if(code MATCHES "${form}")
      list(APPEND found "${form}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The matcher is known to see each form: one probe line per form must match,
# and a declaration, a member, the id type and a comment must not.
# (No semicolons: they would split a CMake list, and are taken out of the
# sources' lines likewise.)
set(probes
  "thread_ = std::thread(&Loop::run, this)"
  "std::thread worker([this] { run() })"
  "std::vector<std::thread> workers"
  "auto done = std::async(std::launch::async, fn)"
  "pthread_create(&id, nullptr, main, this)"
  "thrd_create(&id, main, this)"
  "std::jthread worker{fn}")
foreach(probe ${probes})
  forms_in("${probe}" "${start_forms}" hits)
  if(NOT hits)
    message(FATAL_ERROR "the check does not see a thread start in: ${probe}")
  endif()
endforeach()
foreach(probe "Utils::setCurrentThreadNormalPriority()" "pthread_setschedparam(pthread_self(), SCHED_FIFO, &p)")
  forms_in("${probe}" "${class_forms}" hits)
  if(NOT hits)
    message(FATAL_ERROR "the check does not see a class being set in: ${probe}")
  endif()
endforeach()
foreach(innocent "std::thread thread_" "std::thread::id owner" "// std::thread(run) is not used here"
                 "std::thread &worker = thread_" "unsigned n = std::thread::hardware_concurrency()")
  forms_in("${innocent}" "${start_forms}" hits)
  if(hits)
    message(FATAL_ERROR "the check takes for a thread start: ${innocent}")
  endif()
endforeach()

if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "no source folder '${SOURCE_DIR}'")
endif()
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cc" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp"
     "${SOURCE_DIR}/*.hpp" "${SOURCE_DIR}/*.c" "${SOURCE_DIR}/*.inc")
list(LENGTH sources count)
if(count LESS 50)
  message(FATAL_ERROR "only ${count} sources under '${SOURCE_DIR}': not the project's src folder")
endif()

set(faults "")
foreach(source ${sources})
  file(READ "${SOURCE_DIR}/${source}" text)
  if(NOT text MATCHES "thread|async|sched|ThreadTimeCritical|NormalPriority")
    continue()
  endif()
  # One list item per line: the characters a CMake list gives a meaning to
  # are taken out first (none is part of a form).
  string(REPLACE ";" " " text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  string(REPLACE "\\" "/" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "thread|async|sched|ThreadTimeCritical|NormalPriority")
      continue()
    endif()
    string(STRIP "${line}" shown)
    if(NOT source STREQUAL "platform/thread_start.cc")
      forms_in("${line}" "${start_forms}" hits)
      if(hits)
        list(APPEND faults "src/${source}:${number} starts a thread outside startThread: ${shown}")
      endif()
    endif()
    if(NOT source MATCHES "^platform/(thread_start\\.cc|platform\\.(cc|h))$")
      forms_in("${line}" "${class_forms}" hits)
      if(hits)
        list(APPEND faults "src/${source}:${number} sets a thread's class outside startThread: ${shown}")
      endif()
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}\n(start each thread with startThread from platform/thread_start.h, which takes its class)")
endif()
message(STATUS "every thread under src/ starts through startThread")
