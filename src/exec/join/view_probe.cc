// The probe step of the view-reading joins: what the range probe needs beyond its template.
#include "exec/join/view_probe.h"

namespace tarvik {

void append_join_indices(JoinIndices& out, const JoinIndices& part) {
  out.left.insert(out.left.end(), part.left.begin(), part.left.end());
  out.right.insert(out.right.end(), part.right.begin(), part.right.end());
}

}  // namespace tarvik
