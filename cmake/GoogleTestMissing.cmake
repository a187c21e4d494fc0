# The one test of a build configured without GoogleTest: it fails, saying why.
message(FATAL_ERROR "No tests were built: ${REASON}, then configure again.")
