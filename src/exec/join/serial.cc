// The named members of the serial join: instances of join_serial over each key form.
#include "exec/join/serial.h"

namespace tarvik {

// Emits, per key form, the one explicit instantiation of join_serial over QueryContext and a named
// wrapper that forwards to it. The header's extern template stops including files from
// instantiating it implicitly, so they link against this one.
#define TARVIK_SERIAL_JOIN_MEMBER(suffix, Form)                                                                 \
  template Result<JoinIndices> join_serial<Form, QueryContext>(Form::Columns, Form::Columns, std::span<const uint8_t>, \
                                                               std::span<const uint8_t>, uint8_t, QueryContext&);     \
  Result<JoinIndices> join_serial_##suffix(Form::Columns left_keys, Form::Columns right_keys,                   \
                                           std::span<const uint8_t> left_valid,                                \
                                           std::span<const uint8_t> right_valid, uint8_t kind, QueryContext& ctx) { \
    return join_serial<Form>(left_keys, right_keys, left_valid, right_valid, kind, ctx);                        \
  }
// Expanding the same form list as the header keeps declarations and definitions matched.
TARVIK_JOIN_KEY_FORMS(TARVIK_SERIAL_JOIN_MEMBER)
#undef TARVIK_SERIAL_JOIN_MEMBER

}  // namespace tarvik
