#pragma once
// Agent::ListenerRegistry: the list of listeners of one manager, in order
// of addition.  The registry does not own them and takes no lock: the owner
// adds its listeners before the manager starts and removes them after it
// stopped, and NotifyListeners walks the list in place.

#include <algorithm>
#include <vector>

#include <boost/function.hpp>

namespace Agent {

template <typename Listener>
class ListenerRegistry {
public:
    virtual ~ListenerRegistry() = default;

    // Calls `function` once for every listener, first to last, on the
    // calling thread.
    virtual void NotifyListeners(const boost::function<void(Listener*)>& function) {
        boost::function<void(Listener*)> copy = function;
        for (Listener* listener : listeners)
            copy(listener);
    }
    // Hook the owner calls after AddListener; nothing.
    virtual void OnListenerAdded(Listener* listener) {}

    void AddListener(Listener* listener) { listeners.push_back(listener); }
    // Erases the first equal entry.
    void RemoveListener(Listener* listener) {
        auto it = std::find(listeners.begin(), listeners.end(), listener);
        if (it != listeners.end())
            listeners.erase(it);
    }

    std::vector<Listener*> listeners;
};

}  // namespace Agent
