#include "opt/optimize.h"

namespace tarvik {

Plan optimize_plan(Plan plan) { return plan; }

}  // namespace tarvik
