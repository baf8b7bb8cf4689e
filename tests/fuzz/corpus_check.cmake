# The committed seed corpora hold exactly what the corpus maker makes
# (scripts/make-fuzz-corpus.sh deletes everything else when it remakes them):
# runs the maker into a scratch folder and compares, per target, the file
# names and each seed's bytes. The seeds the maker lists as made anew
# (certificates, keys and what is signed with them, made on each run) are
# compared by name only.
#
#   cmake -DMAKER=<fuzz_corpus_maker> -DSOURCE=<source tree> -DWORK=<scratch> -P corpus_check.cmake
#
# MAKER may be a list: a command and its first arguments.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${MAKER} ${WORK}/corpus ${SOURCE} ${WORK}/made-anew RESULT_VARIABLE made OUTPUT_QUIET)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "the corpus maker failed (${made})")
endif()
set(committed_root ${SOURCE}/tests/fuzz/corpus)
file(GLOB_RECURSE committed LIST_DIRECTORIES false RELATIVE ${committed_root} ${committed_root}/*)
file(GLOB_RECURSE remade LIST_DIRECTORIES false RELATIVE ${WORK}/corpus ${WORK}/corpus/*)
file(STRINGS ${WORK}/made-anew made_anew)
set(unmade ${committed})
list(REMOVE_ITEM unmade ${remade})
set(missing ${remade})
list(REMOVE_ITEM missing ${committed})
# Seeds on both sides whose bytes the maker fixes: a digest each, read in
# one pass, so that the check stays cheap for seeds of some megabytes.
set(compared ${remade})
if(missing OR made_anew)
  list(REMOVE_ITEM compared ${missing} ${made_anew})
endif()
set(differing "")
foreach(seed IN LISTS compared)
  file(SHA256 ${committed_root}/${seed} committed_digest)
  file(SHA256 ${WORK}/corpus/${seed} remade_digest)
  if(NOT committed_digest STREQUAL remade_digest)
    list(APPEND differing ${seed})
  endif()
endforeach()
if(unmade)
  list(JOIN unmade ", " unmade_text)
  message(SEND_ERROR "committed seeds that the corpus maker does not make: ${unmade_text}. A find worth "
    "keeping becomes a named seed in tests/fuzz/corpus_maker.cc or a unit test; remake the corpus with "
    "scripts/make-fuzz-corpus.sh")
endif()
if(missing)
  list(JOIN missing ", " missing_text)
  message(SEND_ERROR "seeds the corpus maker makes that are not committed: ${missing_text}. Remake the "
    "corpus with scripts/make-fuzz-corpus.sh")
endif()
if(differing)
  list(JOIN differing ", " differing_text)
  message(SEND_ERROR "committed seeds whose bytes differ from what the corpus maker makes: ${differing_text}. "
    "Remake the corpus with scripts/make-fuzz-corpus.sh; a seed that comes out differently on each run is made "
    "from fixed bytes, or listed in kMadeAnew of tests/fuzz/corpus_maker.cc")
endif()
file(REMOVE_RECURSE ${WORK})
