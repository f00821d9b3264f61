// Hooks between the areas of the stand-in; not part of its API.
#pragma once

namespace platform::detail {

// End of a main-loop turn: commits the implicit transaction and drops
// animations that finished and are removed on completion (layers area).
void LayersEndOfTurn(double mediaTime);

}  // namespace platform::detail
