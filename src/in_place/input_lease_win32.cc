// Windows: the input is opened sharing reads and deletion but not writes,
// so no other program can open it for writing or map it writable while the
// run holds it, and one that held it so before makes the open fail. Nothing
// is left for a lease to do.
#include "in_place/input_lease.h"

InputLease::~InputLease() = default;

InputLease::Outcome InputLease::take(FileHandle) { return Outcome::kNone; }

bool InputLease::broken() const { return false; }

void InputLease::release() {}
