// A GStreamer source for "asset:" URLs inside the web process, as a plugin the registry loads
// when a page first plays one. It decides nothing: on its first read it asks the application,
// through the web extension's broker (asset_broker.hpp), to open the URL, and reads the
// descriptor it is given with pread, so a seek costs nothing.

#include "platform/shell/gtk/media_open.hpp"
#include "platform/shell/gtk/web_extension/asset_broker.hpp"
#include "platform/shell/wire_names.hpp"

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace orvia::shell::gtk::web_extension {

namespace {

// The application answers from its main loop; a hung one must not hang the player for ever.
constexpr auto ANSWER_TIME_OUT = std::chrono::seconds(10);

struct OpenAnswer {
    int fd = -1;
    std::uint64_t size = 0;
    std::string refusal;
};

// One question to the application, shared by the streaming thread that waits and the main
// thread that answers. Whoever comes second (a late answer, a wait given up) closes the file.
struct Question {
    std::mutex mutex;
    std::condition_variable changed;
    std::string url;
    bool answered = false;
    bool abandoned = false;
    OpenAnswer answer;
};

void settle(const std::shared_ptr<Question>& question, OpenAnswer answer) {
    std::lock_guard lock(question->mutex);
    if (question->answered || question->abandoned) {
        if (answer.fd >= 0) ::close(answer.fd);
        return;
    }
    question->answer = std::move(answer);
    question->answered = true;
    question->changed.notify_all();
}

void on_answer(int fd, std::uint64_t size, const char* refusal, void* data) {
    std::unique_ptr<std::shared_ptr<Question>> question(static_cast<std::shared_ptr<Question>*>(data));
    settle(*question, OpenAnswer{fd, size, refusal ? refusal : ""});
}

gboolean ask_on_main_thread(gpointer data) {
    auto question = *static_cast<std::shared_ptr<Question>*>(data);
    // Only the application's web processes hold the broker; anywhere else nothing is opened.
    const GType broker = g_type_from_name(ASSET_BROKER_TYPE);
    GTypeQuery shape{};
    if (broker) g_type_query(broker, &shape);
    if (!broker || !g_type_is_a(broker, G_TYPE_OBJECT) || shape.class_size != sizeof(AssetBrokerClass)) {
        settle(question, OpenAnswer{-1, 0, "not in one of the application's web processes"});
        return G_SOURCE_REMOVE;
    }
    auto* klass = static_cast<AssetBrokerClass*>(g_type_class_ref(broker));
    klass->ask(question->url.c_str(), on_answer, new std::shared_ptr<Question>(question));
    g_type_class_unref(klass);
    return G_SOURCE_REMOVE;
}

}  // namespace

}  // namespace orvia::shell::gtk::web_extension

using orvia::shell::gtk::web_extension::OpenAnswer;
using orvia::shell::gtk::web_extension::Question;

struct OrviaAssetSrc {
    GstBaseSrc parent;
    // Everything below is guarded by `mutex`: the streaming thread reads, the state change and
    // the flushes of seeks come from other threads.
    std::mutex* mutex;
    std::string* uri;
    std::shared_ptr<Question>* waiting;  // the question the streaming thread waits on, if any
    int fd;
    guint64 size;
    bool flushing;
};
struct OrviaAssetSrcClass {
    GstBaseSrcClass parent_class;
};

static void orvia_asset_src_uri_handler_init(gpointer iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(OrviaAssetSrc, orvia_asset_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, orvia_asset_src_uri_handler_init))

namespace orvia::shell::gtk::web_extension {

namespace {

OrviaAssetSrc* self_of(gpointer object) { return reinterpret_cast<OrviaAssetSrc*>(object); }

GstStaticPadTemplate source_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

void close_file(OrviaAssetSrc* self) {
    if (self->fd >= 0) ::close(self->fd);
    self->fd = -1;
    self->size = 0;
}

// Asks the application for the file and waits, on the streaming thread, for its answer.
GstFlowReturn open_from_application(OrviaAssetSrc* self) {
    GstBaseSrc* base = GST_BASE_SRC(self);
    // The answer comes through the main loop: waiting there would wait for ourselves.
    if (g_main_context_is_owner(g_main_context_default())) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("asset media is read on the streaming thread only"), (nullptr));
        return GST_FLOW_ERROR;
    }
    auto question = std::make_shared<Question>();
    {
        std::lock_guard lock(*self->mutex);
        if (self->flushing) return GST_FLOW_FLUSHING;
        question->url = *self->uri;
        *self->waiting = question;
    }
    // A source on the main context, not g_main_context_invoke: that runs the question right here
    // whenever this thread can take the context, as it can while the main thread is outside its loop.
    GSource* ask = g_idle_source_new();
    g_source_set_priority(ask, G_PRIORITY_DEFAULT);
    g_source_set_callback(ask, ask_on_main_thread, new std::shared_ptr<Question>(question),
                          [](gpointer data) { delete static_cast<std::shared_ptr<Question>*>(data); });
    g_source_attach(ask, g_main_context_default());
    g_source_unref(ask);

    OpenAnswer answer;
    bool flushed = false, answered = false;
    {
        std::unique_lock lock(question->mutex);
        const bool settled = question->changed.wait_for(lock, ANSWER_TIME_OUT, [&] {
            return question->answered || question->abandoned;
        });
        flushed = question->abandoned;
        if (!settled) question->abandoned = true;
        answered = question->answered;
        if (answered) answer = std::move(question->answer);
    }
    {
        std::lock_guard lock(*self->mutex);
        self->waiting->reset();
    }
    if (flushed) {
        if (answer.fd >= 0) ::close(answer.fd);
        return GST_FLOW_FLUSHING;
    }
    if (answer.fd < 0) {
        const std::string why = !answered ? "the application did not answer in time"
                                : answer.refusal.empty() ? "no reason given" : answer.refusal;
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_AUTHORIZED, ("the application refused the asset"), ("%s", why.c_str()));
        return GST_FLOW_ERROR;
    }
    std::lock_guard lock(*self->mutex);
    self->fd = answer.fd;
    self->size = answer.size;
    // Known from now on: the demuxer's duration and byte seeks need it.
    GST_OBJECT_LOCK(base);
    base->segment.duration = static_cast<gint64>(answer.size);
    GST_OBJECT_UNLOCK(base);
    return GST_FLOW_OK;
}

GstFlowReturn fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buffer) {
    OrviaAssetSrc* self = self_of(base);
    int fd;
    guint64 size;
    {
        std::lock_guard lock(*self->mutex);
        fd = self->fd;
        size = self->size;
    }
    if (fd < 0) {
        if (const GstFlowReturn opened = open_from_application(self); opened != GST_FLOW_OK) return opened;
        std::lock_guard lock(*self->mutex);
        fd = self->fd;
        size = self->size;
    }
    if (offset >= size) return GST_FLOW_EOS;
    const guint want = static_cast<guint>(std::min<guint64>(length, size - offset));
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_FLOW_ERROR;
    ssize_t got;
    do got = ::pread(fd, map.data, std::min<gsize>(want, map.size), static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    gst_buffer_unmap(buffer, &map);
    if (got < 0) {
        GST_ELEMENT_ERROR(self, RESOURCE, READ, (nullptr), ("pread: %s", std::strerror(errno)));
        return GST_FLOW_ERROR;
    }
    if (got == 0) return GST_FLOW_EOS;  // the file shrank
    gst_buffer_resize(buffer, 0, got);
    GST_BUFFER_OFFSET(buffer) = offset;
    GST_BUFFER_OFFSET_END(buffer) = offset + static_cast<guint64>(got);
    return GST_FLOW_OK;
}

gboolean start(GstBaseSrc* base) {
    OrviaAssetSrc* self = self_of(base);
    std::lock_guard lock(*self->mutex);
    self->flushing = false;
    return !self->uri->empty();
}

gboolean stop(GstBaseSrc* base) {
    OrviaAssetSrc* self = self_of(base);
    std::lock_guard lock(*self->mutex);
    close_file(self);
    return TRUE;
}

// Flushes (a seek, a stop) wake the streaming thread out of its wait for the application.
gboolean unlock(GstBaseSrc* base) {
    OrviaAssetSrc* self = self_of(base);
    std::lock_guard lock(*self->mutex);
    self->flushing = true;
    if (auto question = *self->waiting) {
        std::lock_guard waiting(question->mutex);
        question->abandoned = true;
        question->changed.notify_all();
    }
    return TRUE;
}

gboolean unlock_stop(GstBaseSrc* base) {
    OrviaAssetSrc* self = self_of(base);
    std::lock_guard lock(*self->mutex);
    self->flushing = false;
    return TRUE;
}

gboolean is_seekable(GstBaseSrc*) { return TRUE; }

gboolean get_size(GstBaseSrc* base, guint64* size) {
    OrviaAssetSrc* self = self_of(base);
    std::lock_guard lock(*self->mutex);
    if (self->fd < 0) return FALSE;
    *size = self->size;
    return TRUE;
}

// Push mode only: in pull mode a reader may pull from the thread that changes the player's
// state, the page's main thread, before the application's answer could arrive there.
gboolean query(GstBaseSrc* base, GstQuery* query) {
    if (GST_QUERY_TYPE(query) == GST_QUERY_SCHEDULING) {
        gst_query_set_scheduling(query, GST_SCHEDULING_FLAG_SEEKABLE, 1, -1, 0);
        gst_query_add_scheduling_mode(query, GST_PAD_MODE_PUSH);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(orvia_asset_src_parent_class)->query(base, query);
}

void finalize(GObject* object) {
    OrviaAssetSrc* self = self_of(object);
    close_file(self);
    delete self->waiting;
    delete self->uri;
    delete self->mutex;
    G_OBJECT_CLASS(orvia_asset_src_parent_class)->finalize(object);
}

GstURIType uri_type(GType) { return GST_URI_SRC; }

const gchar* const* uri_protocols(GType) {
    static const gchar* const protocols[] = {ASSET_SCHEME, nullptr};
    return protocols;
}

gchar* get_uri(GstURIHandler* handler) {
    OrviaAssetSrc* self = self_of(handler);
    std::lock_guard lock(*self->mutex);
    return self->uri->empty() ? nullptr : g_strdup(self->uri->c_str());
}

gboolean set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
    OrviaAssetSrc* self = self_of(handler);
    const std::size_t length = uri ? std::strlen(uri) : 0;
    if (!uri || length > MEDIA_URL_MAX || !is_asset_url(uri)) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "not an asset URL of at most %zu bytes",
                    MEDIA_URL_MAX);
        return FALSE;
    }
    if (GST_STATE(self) != GST_STATE_NULL && GST_STATE(self) != GST_STATE_READY) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE, "the URL changes only while stopped");
        return FALSE;
    }
    std::lock_guard lock(*self->mutex);
    self->uri->assign(uri, length);
    return TRUE;
}

}  // namespace

}  // namespace orvia::shell::gtk::web_extension

static void orvia_asset_src_uri_handler_init(gpointer iface, gpointer) {
    namespace ext = orvia::shell::gtk::web_extension;
    auto* handler = static_cast<GstURIHandlerInterface*>(iface);
    handler->get_type = ext::uri_type;
    handler->get_protocols = ext::uri_protocols;
    handler->get_uri = ext::get_uri;
    handler->set_uri = ext::set_uri;
}

static void orvia_asset_src_class_init(OrviaAssetSrcClass* klass) {
    namespace ext = orvia::shell::gtk::web_extension;
    G_OBJECT_CLASS(klass)->finalize = ext::finalize;
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &ext::source_template);
    gst_element_class_set_static_metadata(element, "Application asset source", "Source/File",
                                          "Reads an application asset opened by the application",
                                          "Orvia");
    GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
    base->start = ext::start;
    base->stop = ext::stop;
    base->unlock = ext::unlock;
    base->unlock_stop = ext::unlock_stop;
    base->is_seekable = ext::is_seekable;
    base->get_size = ext::get_size;
    base->query = ext::query;
    base->fill = ext::fill;
}

static void orvia_asset_src_init(OrviaAssetSrc* self) {
    self->mutex = new std::mutex;
    self->uri = new std::string;
    self->waiting = new std::shared_ptr<Question>;
    self->fd = -1;
    self->size = 0;
    self->flushing = false;
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
}

static gboolean plugin_init(GstPlugin* plugin) {
    return gst_element_register(plugin, "orviaassetsrc", GST_RANK_PRIMARY + 1, orvia_asset_src_get_type());
}

#define PACKAGE "orvia"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, orviaasset, "The application's asset: media source",
                  plugin_init, "1.0", "Proprietary", "Orvia", "Orvia")
