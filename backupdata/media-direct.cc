// The media functions linked straight into a program (test and benchmark programs, which
// have no module beside them).
#include "backupdata/media.h"

extern "C" const kelvarn::media::Functions* kelvarn_media_functions();

namespace kelvarn::media {

const Functions* functions() { return kelvarn_media_functions(); }

}  // namespace kelvarn::media
