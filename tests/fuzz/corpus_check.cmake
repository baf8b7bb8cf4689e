# The committed seed corpora hold exactly what the corpus maker makes
# (scripts/make-fuzz-corpus.sh deletes everything else when it remakes them):
# runs the maker into a scratch folder and compares the file names, per
# target. Certificates and keys are made anew on each run, so bytes are not
# compared.
#
#   cmake -DMAKER=<fuzz_corpus_maker> -DSOURCE=<source tree> -DWORK=<scratch> -P corpus_check.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${MAKER} ${WORK} ${SOURCE} RESULT_VARIABLE made OUTPUT_QUIET)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "the corpus maker failed (${made})")
endif()
file(GLOB_RECURSE committed LIST_DIRECTORIES false RELATIVE ${SOURCE}/tests/fuzz/corpus ${SOURCE}/tests/fuzz/corpus/*)
file(GLOB_RECURSE remade LIST_DIRECTORIES false RELATIVE ${WORK} ${WORK}/*)
set(unmade ${committed})
list(REMOVE_ITEM unmade ${remade})
set(missing ${remade})
list(REMOVE_ITEM missing ${committed})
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
file(REMOVE_RECURSE ${WORK})
