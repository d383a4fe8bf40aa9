#include "app/connection/AppModelSnapshot.h"

#include "app/connection/AppModel.h"

namespace velmora {

AppModelSnapshot snapshotOf(const AppModel& model) {
  return model.published();
}

}  // namespace velmora
