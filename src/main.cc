#include "platform/platform.h"
#include "run.h"

// Arguments and the environment are ignored: the run works on three fixed
// names in the current folder.
int main() {
  prepare_process();
  return run_dedupe(standard_output_handle(), standard_error_handle());
}
