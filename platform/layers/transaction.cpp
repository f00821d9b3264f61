// Transactions: explicit nested transactions, the implicit transaction, and
// committing changes to the render tree.
//
// Models: Begin/Commit nest; the setting of DisableActions belongs to the
// innermost explicit transaction (a new one starts with the setting of the
// one around it), or to the implicit transaction outside any explicit one.
// Changes made inside explicit transactions reach the render tree when the
// outermost one commits; changes made outside any join the implicit
// transaction, committed at the end of the main-loop turn or by Flush (also
// from inside an explicit transaction, where it commits only the implicit
// changes). At the end of a turn, animations that are removed on completion
// and have ended leave the model and the render tree. Main thread only.

#include <algorithm>

#include "internal.h"
#include "layer_node.h"

namespace platform {

namespace {

struct TransactionState {
  std::vector<bool> explicitDisable;  // one entry per open explicit transaction
  bool implicitDisable = false;
  std::vector<LayerNode*> implicitList;  // layers with implicit changes
  std::vector<LayerNode*> explicitList;  // layers with explicit changes
  std::vector<LayerNode*> removable;     // layers with removed-on-completion animations
  // Animations that left the render tree at a commit, freed at the end of
  // the main-loop turn rather than inside the call that committed (a cut or
  // pruned chunk's tracks are thousands of key frames).
  std::vector<Ref<Animation>> released;
};

// Past this many, released animations are freed at the next commit, so a
// host that never ends a turn does not gather them without bound.
constexpr size_t kMaxReleased = 1 << 16;

// Never destroyed: layers that module state of a plug-in holds may die
// after every static here.
TransactionState& State() {
  static TransactionState* state = new TransactionState;
  return *state;
}

bool ExplicitOpen() {
  return !State().explicitDisable.empty();
}

void Erase(std::vector<LayerNode*>& list, LayerNode* n) {
  auto it = std::find(list.begin(), list.end(), n);
  if (it != list.end()) list.erase(it);
}

// Copying a property into the render tree may drop the last reference to
// layers (sublayers or a mask no longer shown). They die only after the
// commit has walked its list, so no listed node goes away under it.
void CopyToRender(LayerNode& n, const LayerProps& src, int prop,
                  std::vector<Ref<Layer>>& graveyard) {
  if (prop == kPropSublayers) {
    graveyard.insert(graveyard.end(), n.render.sublayers.begin(), n.render.sublayers.end());
  } else if (prop == kPropMask && n.render.mask) {
    graveyard.push_back(n.render.mask);
  }
  std::vector<Ref<Animation>>& released = State().released;
  if (released.size() > kMaxReleased) released.clear();
  CopyProp(n.render, src, prop, &released);
}

void CommitExplicit() {
  TransactionState& s = State();
  std::vector<LayerNode*> list;
  list.swap(s.explicitList);
  std::vector<Ref<Layer>> graveyard;
  for (LayerNode* n : list) {
    const uint32_t bits = n->pendingExplicit;
    for (int p = 0; p < kPropCount; ++p) {
      if (bits & PropBit(p)) CopyToRender(*n, n->model, p, graveyard);
    }
    // What the implicit transaction had pending for these properties is
    // superseded by what is committed now.
    n->pendingImplicit &= ~bits;
    n->savedMask &= ~bits;
    if (!n->savedMask) n->saved.reset();
    n->pendingExplicit = 0;
    n->inExplicitList = false;
    n->committed = true;
  }
}

void CommitImplicit() {
  TransactionState& s = State();
  s.implicitDisable = false;
  std::vector<LayerNode*> list;
  list.swap(s.implicitList);
  std::vector<Ref<Layer>> graveyard;
  for (LayerNode* n : list) {
    const uint32_t bits = n->pendingImplicit;
    for (int p = 0; p < kPropCount; ++p) {
      if (!(bits & PropBit(p))) continue;
      const bool saved = (n->savedMask & PropBit(p)) && n->saved;
      CopyToRender(*n, saved ? *n->saved : n->model, p, graveyard);
    }
    n->pendingImplicit = 0;
    n->savedMask = 0;
    n->saved.reset();
    n->inImplicitList = false;
    if (bits) n->committed = true;
  }
}

bool Finished(const AnimationEntry& e, double t) {
  return e.animation->isRemovedOnCompletion() && EndTime(*e.animation) <= t;
}

bool HasRemovable(const std::vector<AnimationEntry>& list) {
  return std::any_of(list.begin(), list.end(),
                     [](const AnimationEntry& e) { return e.animation->isRemovedOnCompletion(); });
}

void SweepFinishedAnimations(double t) {
  TransactionState& s = State();
  std::vector<LayerNode*> keep;
  for (LayerNode* n : s.removable) {
    std::erase_if(n->model.animations, [&](const AnimationEntry& e) { return Finished(e, t); });
    std::erase_if(n->render.animations, [&](const AnimationEntry& e) { return Finished(e, t); });
    if (n->saved) {
      std::erase_if(n->saved->animations, [&](const AnimationEntry& e) { return Finished(e, t); });
    }
    if (HasRemovable(n->model.animations) || HasRemovable(n->render.animations)) {
      keep.push_back(n);
    } else {
      n->inRemovableSet = false;
    }
  }
  s.removable.swap(keep);
}

}  // namespace

void WillChangeProp(LayerNode& n, int prop) {
  const uint32_t bit = PropBit(prop);
  if (!ExplicitOpen() || !(n.pendingImplicit & bit) || (n.savedMask & bit)) return;
  if (!n.saved) n.saved = std::make_unique<LayerProps>();
  CopyProp(*n.saved, n.model, prop);
  n.savedMask |= bit;
}

void MarkChanged(LayerNode& n, int prop) {
  TransactionState& s = State();
  const uint32_t bit = PropBit(prop);
  if (ExplicitOpen()) {
    n.pendingExplicit |= bit;
    if (!n.inExplicitList) {
      n.inExplicitList = true;
      s.explicitList.push_back(&n);
    }
  } else {
    n.pendingImplicit |= bit;
    if (!n.inImplicitList) {
      n.inImplicitList = true;
      s.implicitList.push_back(&n);
    }
  }
}

void ReleaseLater(Ref<Animation>&& animation) {
  std::vector<Ref<Animation>>& released = State().released;
  if (released.size() > kMaxReleased) released.clear();
  released.push_back(std::move(animation));
}

void NoteRemovableAnimation(LayerNode& n) {
  if (n.inRemovableSet) return;
  n.inRemovableSet = true;
  State().removable.push_back(&n);
}

void ForgetNode(LayerNode& n) {
  TransactionState& s = State();
  if (n.inImplicitList) Erase(s.implicitList, &n);
  if (n.inExplicitList) Erase(s.explicitList, &n);
  if (n.inRemovableSet) Erase(s.removable, &n);
}

void Transaction::Begin() {
  TransactionState& s = State();
  s.explicitDisable.push_back(DisableActions());
}

void Transaction::Commit() {
  TransactionState& s = State();
  if (s.explicitDisable.empty()) return;  // a commit without a begin does nothing
  s.explicitDisable.pop_back();
  if (s.explicitDisable.empty()) CommitExplicit();
}

void Transaction::Flush() {
  CommitImplicit();
}

bool Transaction::DisableActions() {
  const TransactionState& s = State();
  return s.explicitDisable.empty() ? s.implicitDisable : s.explicitDisable.back();
}

void Transaction::SetDisableActions(bool disable) {
  TransactionState& s = State();
  if (s.explicitDisable.empty()) {
    s.implicitDisable = disable;
  } else {
    s.explicitDisable.back() = disable;
  }
}

namespace detail {

void LayersEndOfTurn(double mediaTime) {
  CommitImplicit();
  SweepFinishedAnimations(mediaTime);
  State().released.clear();
}

void SetHostingView(Layer& root, View* view) {
  root.node().hostingView = view;
}

}  // namespace detail
}  // namespace platform
