/* Every public header compiled as C, pedantic and with warnings as errors,
 * by the build itself: a header that only C++ accepts stops the build. */
#include "hollowmere/capture.h"
#include "hollowmere/critters.h"
#include "hollowmere/gestures.h"
#include "hollowmere/host.h"
#include "hollowmere/timelapse.h"
#include "hollowmere/version.h"

/* Each header once more: the include guards hold. */
#include "hollowmere/capture.h"
#include "hollowmere/critters.h"
#include "hollowmere/gestures.h"
#include "hollowmere/host.h"
#include "hollowmere/timelapse.h"

int hollowmere_headers_as_c(void) {
  return HOLLOWMERE_VERSION_MAJOR >= 0 && sizeof(HMTrackpadEvent) == 40 &&
         sizeof(PictureKeyframe) == 12;
}
