// Hooks between the areas of the stand-in; not part of its API.
#pragma once

namespace platform::detail {

// End of a main-loop turn: commits the implicit transaction and drops
// animations that finished and are removed on completion (layers area).
void LayersEndOfTurn(double mediaTime);

}  // namespace platform::detail

namespace platform {
class Layer;
class View;
}  // namespace platform

namespace platform::detail {

// View::setLayer / setWantsLayer tell the layers area which view hosts a
// root layer (null when none). A layer's tree is shown when its root is
// hosted by a view that is in a window.
void SetHostingView(Layer& root, View* view);

}  // namespace platform::detail
