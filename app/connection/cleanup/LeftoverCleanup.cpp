#include "app/connection/cleanup/LeftoverCleanup.h"

namespace velmora {}  // namespace velmora
