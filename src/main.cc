#include "messages/messages.h"
#include "platform/platform.h"
#include "run.h"

// Arguments are ignored: the run works on three fixed names in the current
// folder. The environment chooses only the language of its messages.
int main() {
  prepare_process();
  choose_message_language();
  return run_dedupe(standard_output_handle(), standard_error_handle());
}
