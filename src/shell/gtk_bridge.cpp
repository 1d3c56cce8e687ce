// The bridge between the page and the native side.
//
// The page's world sees one global, window.__KESTRUM__. It has no direct way to the native
// side: the script message handler lives in an isolated script world, where a small relay,
// injected only into the top frame of the page's origin, forwards calls and answers
// as DOM events carrying JSON text. Foreign pages, iframes and the page's own scripts never
// see window.webkit, and the native side checks the view's URI on every message as well.

#include "app/command_table.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/gtk_dialogs.hpp"
#include "shell/gtk_main_thread.hpp"
#include "shell/origin.hpp"
#include "shell/shell.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <iterator>

namespace kestrum::shell {

namespace {

    constexpr char const kWorld[] = "kestrum-bridge";
    constexpr char const kHandler[] = "kestrum";

    // Runs in the isolated world of the top frame. It alone holds the message handler.
    constexpr char const kRelayScript[] = R"JS((() => {
  if (window.top !== window || location.protocol + '//' + location.host !== @ORIGIN@) return;
  const handler = window.webkit.messageHandlers.kestrum;
  // The answer's text goes on as it came, after its call's number: a listing of many releases
  // is then read once, by the page, instead of being quoted here and read twice there.
  const answer = (id, text) =>
    document.dispatchEvent(new CustomEvent('kestrum:answer', { detail: id + ':' + text }));
  document.addEventListener('kestrum:call', (e) => {
    if (typeof e.detail !== 'string') return;
    let call;
    try { call = JSON.parse(e.detail); } catch { return; }
    if (!Array.isArray(call) || call.length !== 2) return;
    const [id, body] = call;
    handler.postMessage(JSON.stringify(body)).then(
      (text) => answer(id, String(text)),
      (err) => answer(id, JSON.stringify({ ok: false, error: String((err && err.message) || err) })));
  });
  Object.defineProperty(window, '__kestrumEvents', {
    value: (batch) => document.dispatchEvent(new CustomEvent('kestrum:events', { detail: batch })),
  });
})();)JS";

    // Runs in the page's world of the top frame: the bridge the page uses.
    constexpr char const kBridgeScript[] = R"JS((() => {
  if (window.top !== window || location.protocol + '//' + location.host !== @ORIGIN@) return;
  let nextCall = 1;
  let nextListener = 1;
  const pending = new Map();
  const listeners = new Map();
  const call = (body) => new Promise((resolve, reject) => {
    const id = nextCall++;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('kestrum:call', { detail: JSON.stringify([id, body]) }));
  });
  document.addEventListener('kestrum:answer', (e) => {
    if (typeof e.detail !== 'string') return;
    const cut = e.detail.indexOf(':');
    const id = Number(e.detail.slice(0, cut));
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    const text = e.detail.slice(cut + 1);
    const settle = () => {
      const a = JSON.parse(text);
      if (a.ok) p.resolve(a.value); else p.reject(a.error);
    };
    // A long answer (the listing of a large library) is read in a task of its own, so that the
    // web view may draw a frame between taking it in and reading it.
    if (text.length > 1048576) setTimeout(settle); else settle();
  });
  document.addEventListener('kestrum:events', (e) => {
    for (const [event, payload] of JSON.parse(e.detail)) {
      const handlers = listeners.get(event);
      if (!handlers) continue;
      for (const [id, handler] of [...handlers]) {
        try { handler({ event, id, payload }); } catch (err) { console.error(err); }
      }
    }
  });
  const rid = (handle) => (handle && typeof handle === 'object' ? handle.rid : handle);
  const bridge = {
    invoke: (command, args = {}) => call({ kind: 'invoke', command: String(command), args: args ?? {} }),
    listen: (event, handler) => {
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return Promise.resolve(() => { listeners.get(event)?.delete(id); });
    },
    dialog: Object.freeze({
      open: (options = {}) => call({ kind: 'dialog.open', options }),
      ask: (message, options = {}) => call({ kind: 'dialog.ask', message: String(message), options }),
    }),
    updater: Object.freeze({
      check: () => call({ kind: 'updater.check' }),
      downloadAndInstall: (handle) => call({ kind: 'updater.downloadAndInstall', rid: rid(handle) }),
    }),
    close: (handle) => call({ kind: 'resources.close', rid: rid(handle) }),
  };
  Object.defineProperty(window, '__KESTRUM__', { value: Object.freeze(bridge), enumerable: false });
})();)JS";

    // A script with the page's origin in place of @ORIGIN@, as a JavaScript string.
    std::string for_origin(std::string_view script, std::string_view origin)
    {
        constexpr std::string_view mark = "@ORIGIN@";
        std::string quoted;
        json::write_string(quoted, origin);
        std::string out(script);
        out.replace(out.find(mark), mark.size(), quoted);
        return out;
    }

    // One call of the page, answered exactly once on the main thread.
    class PendingAnswer {
    public:
        PendingAnswer(WebKitScriptMessageReply* reply, JSCContext* context)
            : reply_(webkit_script_message_reply_ref(reply))
            , context_(static_cast<JSCContext*>(g_object_ref(context)))
        {
        }
        PendingAnswer(PendingAnswer const&) = delete;
        PendingAnswer& operator=(PendingAnswer const&) = delete;

        // Main thread. `value_json` is the answer as JSON.
        void resolve(std::string const& value_json) { send("{\"ok\":true,\"value\":" + value_json + "}"); }
        // Main thread. `text` reaches the page as a plain string.
        void reject(std::string const& text)
        {
            std::string body = "{\"ok\":false,\"error\":";
            json::write_string(body, text);
            send(body + "}");
        }

    private:
        void send(std::string const& text)
        {
            if (answered_.exchange(true))
                return;
            GObjectPtr<JSCValue> value(jsc_value_new_string(context_, text.c_str()));
            webkit_script_message_reply_return_value(reply_, value.get());
            webkit_script_message_reply_unref(reply_);
            g_object_unref(context_);
        }

        WebKitScriptMessageReply* reply_;
        JSCContext* context_;
        std::atomic<bool> answered_ { false };
    };

    using Answer = std::shared_ptr<PendingAnswer>;

    std::string update_handle(std::uint32_t rid, updater::Update const& u)
    {
        std::string out = "{\"rid\":" + std::to_string(rid) + ",\"version\":";
        json::write_string(out, u.version);
        out += ",\"currentVersion\":";
        json::write_string(out, u.current_version);
        out += ",\"date\":";
        if (u.pub_date)
            json::write_string(out, *u.pub_date);
        else
            out += "null";
        out += ",\"body\":";
        if (u.notes)
            json::write_string(out, *u.notes);
        else
            out += "null";
        return out + "}";
    }

    std::optional<std::uint32_t> resource_id(json::Value const& message)
    {
        auto const* v = message.find("rid");
        auto const* n = v ? std::get_if<std::uint64_t>(&v->data) : nullptr;
        if (!n || *n > UINT32_MAX)
            return std::nullopt;
        return static_cast<std::uint32_t>(*n);
    }

    // Runs `work` on the blocking pool and `then` with its result on the main thread.
    template<typename Work, typename Then> void off_main(Shell& shell, Work work, Then then)
    {
        shell.command_context.runtime->post_blocking([work = std::move(work), then = std::move(then)]() mutable {
            auto result = work();
            post_to_main([result = std::move(result), then = std::move(then)]() mutable { then(std::move(result)); });
        });
    }

    GtkWindow* parent_window(Shell const& shell) { return shell.window ? GTK_WINDOW(shell.window) : nullptr; }

    json::Value member_or_null(json::Value const& message, std::string_view key)
    {
        auto const* value = message.find(key);
        return value ? *value : json::Value {};
    }

    void handle_invoke(Shell& shell, json::Value const& message, Answer answer)
    {
        auto const* command = message.find("command");
        if (!command || !command->string()) {
            answer->reject("invoke needs a command name");
            return;
        }
        std::string args = "{}";
        if (auto const* a = message.find("args"); a && !a->is_null()) {
            args.clear();
            json::write_value(args, *a);
        }
        Invocation inv {
            .command = *command->string(),
            .args_json = std::move(args),
            .context = shell.command_context,
            // Any thread: the answer travels to the main thread before it reaches the page.
            .reply =
                [answer](Reply reply) {
                    post_to_main([answer, reply = std::move(reply)] {
                        if (reply.ok)
                            answer->resolve(reply.body);
                        else
                            answer->reject(reply.body);
                    });
                },
        };
        std::string name = inv.command;
        if (!dispatch_command(std::move(inv)))
            answer->reject(not_found_text(name));
    }

    void handle_dialog_open(Shell& shell, json::Value const& message, Answer answer)
    {
        open_dialog(parent_window(shell), member_or_null(message, "options"),
            [answer](std::string value) { answer->resolve(value); });
    }

    void handle_dialog_ask(Shell& shell, json::Value const& message, Answer answer)
    {
        auto const* text = message.find("message");
        ask_dialog(parent_window(shell), text && text->string() ? *text->string() : "",
            member_or_null(message, "options"), [answer](bool yes) { answer->resolve(yes ? "true" : "false"); });
    }

    // The page keeps an offered update by its resource id until it installs or closes it.
    void handle_update_check(Shell& shell, json::Value const&, Answer answer)
    {
        off_main(
            shell,
            [context = shell.command_context, settings = shell.services.updater] {
                return updater::check(context, settings);
            },
            [&shell, answer](Result<std::optional<updater::Update>> result) {
                if (!result) {
                    answer->reject(result.error());
                } else if (!*result) {
                    answer->resolve("null");
                } else {
                    std::uint32_t rid = shell.next_resource++;
                    answer->resolve(update_handle(rid, **result));
                    shell.updates.emplace(rid, std::move(**result));
                }
            });
    }

    void handle_update_install(Shell& shell, json::Value const& message, Answer answer)
    {
        auto rid = resource_id(message);
        auto it = rid ? shell.updates.find(*rid) : shell.updates.end();
        if (it == shell.updates.end()) {
            answer->reject("resource id is invalid");
            return;
        }
        off_main(
            shell,
            [context = shell.command_context, settings = shell.services.updater, update = it->second] {
                return updater::download_and_install(context, settings, update);
            },
            [answer](Status result) {
                if (result)
                    answer->resolve("null");
                else
                    answer->reject(result.error());
            });
    }

    void handle_resource_close(Shell& shell, json::Value const& message, Answer answer)
    {
        if (auto rid = resource_id(message))
            shell.updates.erase(*rid);
        answer->resolve("null");
    }

    // One kind of message the page sends. The commands are open to the page; the platform
    // operations need the window's grant too, and some a service the window offers.
    struct MessageKind {
        std::string_view name;
        void (*handle)(Shell&, json::Value const&, Answer);
        bool needs_grant = true;
        bool Services::*service = nullptr;
    };

    constexpr MessageKind kMessageKinds[] = {
        { "invoke", handle_invoke, false },
        { "dialog.open", handle_dialog_open, true, &Services::dialogs },
        { "dialog.ask", handle_dialog_ask, true, &Services::dialogs },
        { "updater.check", handle_update_check },
        { "updater.downloadAndInstall", handle_update_install },
        { "resources.close", handle_resource_close },
    };

    bool allowed(Shell const& shell, MessageKind const& kind)
    {
        if (!kind.needs_grant)
            return true;
        auto const& granted = shell.config.granted;
        return std::find(granted.begin(), granted.end(), kind.name) != granted.end()
            && (!kind.service || shell.services.*kind.service);
    }

    void handle_message(Shell& shell, json::Value const& message, Answer answer)
    {
        auto const* kind_value = message.find("kind");
        std::string kind = kind_value && kind_value->string() ? *kind_value->string() : "";
        // The start-up benchmark reads the first of these as the moment the page's script runs.
        logger()->debug("bridge call: {}", kind);
        auto const* entry = std::find_if(
            std::begin(kMessageKinds), std::end(kMessageKinds), [&](MessageKind const& k) { return k.name == kind; });
        if (entry == std::end(kMessageKinds) || !allowed(shell, *entry)) {
            answer->reject(kind + " not allowed");
            return;
        }
        entry->handle(shell, message, std::move(answer));
    }

    // Main thread: one message from the relay.
    gboolean on_script_message(
        WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
    {
        auto& shell = *static_cast<Shell*>(data);
        auto answer = std::make_shared<PendingAnswer>(reply, jsc_value_get_context(value));
        char const* uri = shell.view ? webkit_web_view_get_uri(shell.view) : nullptr;
        if (!uri || !in_origin(shell.origin, uri)) {
            logger()->warn("refused a bridge call from {}", uri ? uri : "an unknown page");
            answer->reject("not allowed");
            return TRUE;
        }
        if (!jsc_value_is_string(value)) {
            answer->reject("malformed bridge call");
            return TRUE;
        }
        GCharPtr text(jsc_value_to_string(value));
        auto message = json::parse(text.get());
        if (!message || !message->object()) {
            answer->reject("malformed bridge call");
            return TRUE;
        }
        handle_message(shell, *message, std::move(answer));
        return TRUE;
    }

}

void Shell::install_bridge()
{
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, kWorld);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
        G_CALLBACK(on_script_message), this);
    // WebKit's URL patterns have no port, so the pattern names scheme and host only; both
    // scripts check the whole origin, port included, and so does every message's handler.
    std::string pattern(origin);
    if (auto port = pattern.rfind(':'); port > pattern.find("://") + 2)
        pattern.erase(port);
    pattern += "/*";
    char const* allow[] = { pattern.c_str(), nullptr };
    std::string relay_script = for_origin(kRelayScript, origin);
    std::string bridge_script = for_origin(kBridgeScript, origin);
    WebKitUserScript* relay = webkit_user_script_new_for_world(relay_script.c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, allow, nullptr);
    WebKitUserScript* bridge = webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(relay);
    webkit_user_script_unref(bridge);
}

void Shell::emit(std::string_view event, std::string payload_json)
{
    // Any thread. Events of one main-loop turn leave together, in the order they came.
    if (events.push(event, std::move(payload_json)))
        post_to_main([this] { flush_events(); });
}

void Shell::flush_events()
{
    // Main thread.
    auto batch = events.take();
    if (!view || batch.empty())
        return;
    char const* uri = webkit_web_view_get_uri(view);
    if (!uri || !in_origin(origin, uri))
        return;
    std::string script = "window.__kestrumEvents && window.__kestrumEvents(";
    json::write_string(script, EventQueue::batch_json(batch));
    script += ")";
    // Delivery failures (no page, a page still loading) are dropped silently.
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, kWorld, nullptr, nullptr, nullptr, nullptr);
}

}
