/*
 * Supplies the default Stages for a Launcher constructed without any.
 */
#include "launcher/product_stages.h"

namespace ovl::launcher {

std::shared_ptr<Stages> NewStages() { return std::make_shared<ProductStages>(); }

}  // namespace ovl::launcher
