// proto_hub.dll — the stand-in for the desktop platform's protocol library. The module only reads
// its file version, so the library is an empty shared object stamped with a version note; it is
// placed in "rtlib" beside the programs that host the module (the demo host, the test binaries).
#include "platform/posix/version_note.h"

NIMBO_VERSION_NOTE(3, 2, 1, 7);

extern "C" __attribute__((visibility("default"))) int proto_hub_version_marker() { return 3; }
