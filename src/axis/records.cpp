/*
 * Defines the zero-initialized static axis records and supervision block; a null ends the exported
 * list.
 */
#include "axis/state.h"
#include "export.h"

namespace mcpt {

supervision_block mcpt_state;

namespace {
mcpt_dev pan_record;
mcpt_dev tilt_record;
}  // namespace

}  // namespace mcpt

extern "C" {
MCPT_EXPORT mcpt_dev *mcpt_devs[3] = {&mcpt::pan_record, &mcpt::tilt_record, nullptr};
}
