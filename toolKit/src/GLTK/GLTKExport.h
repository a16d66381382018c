// Symbol visibility of the GL toolkit's exported classes: the library's own
// export macro (BisphereBlender/Export.h).
#pragma once

#include <BisphereBlender/Export.h>

#define GLTK_EXPORT BISPHERE_EXPORT
