// The window component on GTK 3 and WebKit2GTK 4.1.
//
// Every window holds one web view in a shared ephemeral web context, so
// nothing the page stores outlives the process. A view that loads an address
// is confined to that address's origin; the session cookie is in place before
// its first request. Page console messages become console lines. Files dropped from the desktop are handed to the page as
// local paths, and downloads ask where to save.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "app/window.hpp"
#include "base/console.hpp"

namespace tavrel::app {
namespace {

// Main-thread state of the component.
int open_windows = 0;
std::vector<GtkWidget*> unshown_windows;
WebKitWebContext* shared_context = nullptr;

// Keys of the data kept on each web view.
constexpr const char* kOriginKey = "tavrel-origin";  // "http://host:port", or "" for HTML
constexpr const char* kAddressKey = "tavrel-address";

std::string text_or_empty(const char* text) { return text == nullptr ? std::string() : text; }

// "scheme://authority" of an absolute address; empty when it has none.
std::string origin_of(const std::string& address) {
  std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string::npos) return {};
  std::size_t path_start = address.find_first_of("/?#", scheme_end + 3);
  return address.substr(0, path_start);
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether a view confined to `origin` may go to `address`: its own origin,
// blobs it made, inline data and blank frames; nothing else.
bool navigation_allowed(const std::string& address, const std::string& origin) {
  if (address == "about:blank" || address == "about:srcdoc") return true;
  if (starts_with(address, "data:")) return true;
  if (origin.empty()) return false;
  return origin_of(address) == origin || starts_with(address, "blob:" + origin + "/");
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's default
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string address = text_or_empty(
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  const char* origin = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kOriginKey));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      navigation_allowed(address, text_or_empty(origin))) {
    return FALSE;
  }
  console_line("Blocked navigation to " + address);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// ---- Dropped files -------------------------------------------------------

bool offers_uri_list(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
       target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
  }
  return false;
}

// A drag of files from another program. Drags that start inside the page are
// left to WebKit.
bool is_file_drop(GdkDragContext* context) {
  return gtk_drag_get_source_widget(context) == nullptr && offers_uri_list(context);
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!is_file_drop(context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  if (is_file_drop(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer) {
  if (!is_file_drop(context)) return FALSE;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

// JSON string literal of a UTF-8 text.
std::string json_string(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      g_snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* data, guint, guint time, gpointer) {
  if (!is_file_drop(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");

  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
    gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);  // file:// only
    if (path == nullptr) continue;
    // A page names files by JavaScript strings, which cannot carry a name
    // that is not UTF-8.
    if (g_utf8_validate(path, -1, nullptr)) {
      paths.emplace_back(path);
    } else {
      console_line("Cannot hand a dropped file to the page: its name is not UTF-8");
    }
    g_free(path);
  }
  g_strfreev(uris);
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (paths.empty()) return;

  std::string list = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) list += ",";
    list += json_string(paths[i]);
  }
  list += "]";
  std::string script =
      "if (typeof window.tavrelAddLocalFiles === 'function') window.tavrelAddLocalFiles(" + list +
      ");";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(widget), script.c_str(), -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// ---- Downloads -----------------------------------------------------------

void on_save_chooser_response(GtkNativeDialog* chooser, gint response, gpointer user_data) {
  auto* download = static_cast<WebKitDownload*>(user_data);
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser));
    // The chooser has asked before replacing an existing file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } else {
    webkit_download_cancel(download);
  }
  g_object_unref(download);
  g_object_unref(chooser);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer) {
  GtkWindow* parent = nullptr;
  if (WebKitWebView* view = webkit_download_get_web_view(download)) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(top)) parent = GTK_WINDOW(top);
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (suggested_name != nullptr && suggested_name[0] != '\0') {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested_name);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_signal_connect(chooser, "response", G_CALLBACK(on_save_chooser_response),
                   g_object_ref(download));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return TRUE;  // the destination is set (or the download cancelled) on response
}

void on_download_failed(WebKitDownload*, GError* error, gpointer) {
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    return;
  }
  console_line("Download failed: " + text_or_empty(error->message));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
}

// ---- Folder chooser ------------------------------------------------------

// Hands the folder picked (or null when the chooser was dismissed) to the
// page's window.tavrelFolderChosen.
void on_folder_chooser_response(GtkNativeDialog* chooser, gint response, gpointer user_data) {
  auto* view = static_cast<WebKitWebView*>(user_data);
  std::string chosen = "null";
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    if (path != nullptr && g_utf8_validate(path, -1, nullptr)) {
      chosen = json_string(path);
    } else if (path != nullptr) {
      console_line("Cannot hand the chosen folder to the page: its name is not UTF-8");
    }
    g_free(path);
  }
  const std::string script =
      "if (typeof window.tavrelFolderChosen === 'function') window.tavrelFolderChosen(" + chosen + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_object_unref(view);
  g_object_unref(chooser);
}

// The page asks for a folder (window.webkit.messageHandlers.tavrelChooseFolder
// .postMessage(the folder to start in, or "")): the desktop's folder chooser
// opens over the view's window.
void on_choose_folder(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer user_data) {
  auto* view = static_cast<WebKitWebView*>(user_data);
  GtkWindow* parent = nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top)) parent = GTK_WINDOW(top);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Choose a Folder for the Copies", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (jsc_value_is_string(value)) {
    gchar* start = jsc_value_to_string(value);
    if (start != nullptr && g_path_is_absolute(start) && g_file_test(start, G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start);
    }
    g_free(start);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_signal_connect(chooser, "response", G_CALLBACK(on_folder_chooser_response), g_object_ref(view));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// ---- Page console --------------------------------------------------------

// Run in every page before its own scripts: hands each console message, and
// each uncaught error, to the native side as one line of text.
constexpr const char* kConsoleScript = R"JS((function () {
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.tavrelConsole;
  if (!handler) return;
  const show = (value) => {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return value.stack ? value + '\n' + value.stack : String(value);
    try {
      const json = JSON.stringify(value);
      return json === undefined ? String(value) : json;
    } catch (e) {
      return String(value);
    }
  };
  const post = (level, values) => {
    try { handler.postMessage(level + ': ' + values.map(show).join(' ')); } catch (e) {}
  };
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level].bind(console);
    console[level] = (...values) => { post(level, values); original(...values); };
  }
  window.addEventListener('error', (event) => {
    post('error', [event.message + ' (' + event.filename + ':' + event.lineno + ')']);
  });
  window.addEventListener('unhandledrejection', (event) => {
    post('error', ['unhandled rejection: ' + show(event.reason)]);
  });
})();)JS";

void on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  console_line("Page " + text_or_empty(text));
  g_free(text);
}

// ---- Windows ---------------------------------------------------------------

WebKitWebContext* web_context() {
  if (shared_context == nullptr) {
    shared_context = webkit_web_context_new_ephemeral();
    g_signal_connect(shared_context, "download-started", G_CALLBACK(on_download_started), nullptr);
  }
  return shared_context;
}

// A view's own content manager: the console script and its handler, and the
// folder chooser's handler, which answers the view that asked.
WebKitUserContentManager* make_user_content() {
  WebKitUserContentManager* made = webkit_user_content_manager_new();
  g_signal_connect(made, "script-message-received::tavrelConsole", G_CALLBACK(on_console_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(made, "tavrelConsole");
  webkit_user_content_manager_register_script_message_handler(made, "tavrelChooseFolder");
  WebKitUserScript* script = webkit_user_script_new(kConsoleScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(made, script);
  webkit_user_script_unref(script);
  return made;
}

void on_window_destroyed(GtkWidget*, gpointer) {
  if (--open_windows == 0) gtk_main_quit();
}

void on_cookie_added(GObject* manager, GAsyncResult* result, gpointer user_data) {
  auto* view = static_cast<WebKitWebView*>(user_data);
  GError* error = nullptr;
  if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(manager), result, &error)) {
    // The page still loads, so the window shows the service's refusal
    // rather than nothing.
    console_line("Cannot set the session cookie: " + text_or_empty(error->message));
    g_error_free(error);
  }
  const char* address = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kAddressKey));
  webkit_web_view_load_uri(view, address);
  g_object_unref(view);
}

// Adds the session cookie for the address's host, then loads the address.
void load_with_session_cookie(WebKitWebView* view, const std::string& address,
                              const std::string& token) {
  g_object_set_data_full(G_OBJECT(view), kAddressKey, g_strdup(address.c_str()), g_free);
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
  std::string host = uri != nullptr ? text_or_empty(g_uri_get_host(uri)) : std::string();
  if (uri != nullptr) g_uri_unref(uri);

  SoupCookie* cookie = soup_cookie_new("tavrel_session", token.c_str(), host.c_str(), "/", -1);
  soup_cookie_set_http_only(cookie, TRUE);
  soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
  WebKitCookieManager* manager =
      webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(
          webkit_web_view_get_context(view)));
  webkit_cookie_manager_add_cookie(manager, cookie, nullptr, on_cookie_added, g_object_ref(view));
  soup_cookie_free(cookie);
}

}  // namespace

std::optional<std::string> load_window_component(int& argc, char**& argv) {
  if (gtk_init_check(&argc, &argv)) return std::nullopt;
  const char* display = gdk_get_display_arg_name();
  if (display == nullptr) display = g_getenv("WAYLAND_DISPLAY");
  if (display == nullptr) display = g_getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') return std::string("no display to open");
  return "cannot open display " + std::string(display);
}

void create_window(const WindowSpec& wanted) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), wanted.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wanted.width, wanted.height);
  if (wanted.min_width || wanted.min_height) {
    gtk_widget_set_size_request(window, wanted.min_width.value_or(-1), wanted.min_height.value_or(-1));
  }

  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  WebKitUserContentManager* content = make_user_content();
  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                              "website-policies", policies, "user-content-manager",
                                              content, nullptr));
  g_object_unref(policies);
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  // The view holds the manager; the handler answers this view alone.
  g_signal_connect(content, "script-message-received::tavrelChooseFolder", G_CALLBACK(on_choose_folder), view);
  g_object_unref(content);

  g_object_set_data_full(G_OBJECT(view), kOriginKey, g_strdup(origin_of(wanted.url).c_str()),
                         g_free);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);

  gtk_container_add(GTK_CONTAINER(window), widget);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
  ++open_windows;
  unshown_windows.push_back(window);

  if (!wanted.url.empty()) {
    if (wanted.session_token.empty()) {
      webkit_web_view_load_uri(view, wanted.url.c_str());
    } else {
      load_with_session_cookie(view, wanted.url, wanted.session_token);
    }
  } else {
    webkit_web_view_load_html(view, wanted.html.c_str(), nullptr);
  }
}

void run_windows() {
  for (GtkWidget* window : unshown_windows) gtk_widget_show_all(window);
  unshown_windows.clear();
  if (open_windows > 0) gtk_main();
}

}  // namespace tavrel::app
