// The source revision the tool was built from (git describe at build time, or the SMMVAR_REVISION the
// build was configured with when there was no git checkout). Defined by a generated source file.
#pragma once

namespace smmvar {
extern const char* const kSourceRevision;
}
