// An action run when a scope ends, unless the scope dismissed it first: the
// restore of state that a step failing half way would leave changed, or the
// release of what a scope held, however it ends.
#pragma once

#include <utility>

namespace sw {

template <class TAction>
class TScopeGuard {
public:
    explicit TScopeGuard(TAction action) : fAction(std::move(action)) {}
    ~TScopeGuard() {
        if (fArmed) fAction();
    }
    TScopeGuard(const TScopeGuard&) = delete;
    TScopeGuard& operator=(const TScopeGuard&) = delete;

    // The scope ended as it should: the action is not run.
    void Dismiss() noexcept { fArmed = false; }

private:
    TAction fAction;
    bool fArmed = true;
};

}  // namespace sw
