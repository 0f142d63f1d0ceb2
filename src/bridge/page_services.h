// The handler contract of typed page services, in one place, so that every service handler of the
// module is only its own logic:
//
//   reder::bridge::RegisterTypedService<Srv_InGame_SetMicMuted>(bridge, [this](Srv_InGame_SetMicMuted &m) {
//       SetMicMuted(m.muted);
//       return true;
//   });
//
// For each call the bridge makes: a fresh instance of the message (shared ownership, released
// when the call returns) is filled from the request body with from_json_text (the result is not
// checked: a body that does not parse leaves the defaults); the function acts on it and writes its
// results into the same instance; the reply body is ToJsonText of the instance. The function
// returns true, or false where its own logic says the service fails (the bridge then answers
// "service-failed"); a function returning void always succeeds.
//
// Listeners and notifications use the same message classes: AddTypedListener parses a page
// broadcast body into a fresh instance; BroadcastMessage broadcasts an instance under its name.
//
// Owners. The bridge belongs to the browser view and may outlive the object whose member a handler
// calls. An owner held by shared_ptr registers with RegisterOwnedService / AddOwnedListener: the
// handler keeps a weak reference, and a call that finds the owner gone fails as a service (the
// page gets "service-failed") or is ignored as a broadcast. Only an owner the bridge cannot outlive
// (a member of the orchestrator torn down after the bridge is reset) captures `this`; handlers
// that touch no object capture nothing.
//
// Adding a page service: (1) a message class in page_messages.h with its name, fields and a
// byte-exact table row in its test; (2) register it where its owner is initialised, with the
// owner's style above; (3) a bridge-level test through the page's JSON that shows the reply and the
// failure reply; (4) a line in the message catalogue of docs/architecture.md.
//
// Threads: main thread, like the bridge.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bridge/msg_base.h"
#include "bridge/page_bridge.h"
#include "bridge/view_context.h"

namespace reder::bridge {

template <class Msg, class Fn>
void RegisterTypedService(PageBridge &bridge, Fn fn) {
    static_assert(std::is_base_of_v<msg_base, Msg>, "a typed service takes a page message class");
    static_assert(std::is_invocable_v<Fn &, Msg &>, "the function takes the parsed message");
    const Msg probe;
    bridge.RegisterService(probe.name(), [fn = std::move(fn)](std::string_view body, std::string &out) mutable {
        auto msg = std::make_shared<Msg>();
        msg->from_json_text(body);
        if constexpr (std::is_void_v<std::invoke_result_t<Fn &, Msg &>>) {
            fn(*msg);
        } else {
            if (!fn(*msg)) return false;
        }
        out = ToJsonText(*msg);
        return true;
    });
}

template <class Msg, class Fn>
void AddTypedListener(PageBridge &bridge, Fn fn) {
    static_assert(std::is_base_of_v<msg_base, Msg>, "a typed listener takes a page message class");
    static_assert(std::is_invocable_v<Fn &, Msg &>, "the function takes the parsed message");
    const Msg probe;
    bridge.AddBroadcastListener(probe.name(), [fn = std::move(fn)](std::string_view body) mutable {
        auto msg = std::make_shared<Msg>();
        msg->from_json_text(body);
        fn(*msg);
    });
}

// A typed service on an owner held by shared_ptr: fn(owner, message) runs only while the owner
// lives; a call after it is gone fails as a service.
template <class Msg, class Owner, class Fn>
void RegisterOwnedService(PageBridge &bridge, std::weak_ptr<Owner> owner, Fn fn) {
    static_assert(std::is_invocable_v<Fn &, Owner &, Msg &>, "the function takes the owner and the message");
    RegisterTypedService<Msg>(bridge, [owner = std::move(owner), fn = std::move(fn)](Msg &m) mutable {
        const std::shared_ptr<Owner> self = owner.lock();
        if (!self) return false;
        if constexpr (std::is_void_v<std::invoke_result_t<Fn &, Owner &, Msg &>>) {
            fn(*self, m);
            return true;
        } else {
            return static_cast<bool>(fn(*self, m));
        }
    });
}

// A typed listener on an owner held by shared_ptr: ignored once the owner is gone.
template <class Msg, class Owner, class Fn>
void AddOwnedListener(PageBridge &bridge, std::weak_ptr<Owner> owner, Fn fn) {
    static_assert(std::is_invocable_v<Fn &, Owner &, Msg &>, "the function takes the owner and the message");
    AddTypedListener<Msg>(bridge, [owner = std::move(owner), fn = std::move(fn)](Msg &m) mutable {
        if (const std::shared_ptr<Owner> self = owner.lock()) fn(*self, m);
    });
}

// Broadcasts a notification: cmd = its name, body = ToJsonText of it (queued while the page is
// not ready).
inline void BroadcastMessage(PageBridge &bridge, const ViewContext &ctx, const msg_base &msg) {
    bridge.Broadcast(ctx, msg.name(), ToJsonText(msg));
}

}  // namespace reder::bridge
