// The package's entry point, part of the R layer: the .Call routine table,
// the binding of tarnlib's API, libcurl's global state and the interrupt hook
// of the transfer code.
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <curl/curl.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "credentials/credential_source.h"
#include "r_layer/admin_routines.h"
#include "r_layer/connection.h"
#include "r_layer/credential_routines.h"
#include "r_layer/failure.h"
#include "r_layer/object_reader.h"
#include "r_layer/object_routines.h"
#include "r_layer/open_file.h"
#include "r_layer/open_routines.h"
#include "r_layer/preview_routine.h"
#include "r_layer/progress.h"
#include "r_layer/r_args.h"
#include "transport/http_request.h"
#include "transport/transfer_engine.h"
#include "transport/transfer_policy.h"
#include "tarn_api/tarn_api.h"
#include "util/export.h"

// One row per .Call routine: name, entry point, number of arguments.
#define ROUTINE(name, args) {#name, reinterpret_cast<DL_FUNC>(&name), args}
static const R_CallMethodDef call_routines[] = {
    ROUTINE(nimbra_open_http, 3),
    ROUTINE(nimbra_open_s3, 8),
    ROUTINE(nimbra_open_gcs, 3),
    ROUTINE(nimbra_open_azure, 8),
    ROUTINE(nimbra_prepare_request, 4),
    ROUTINE(nimbra_set_options, 3),
    ROUTINE(nimbra_cache_clear, 0),
    ROUTINE(nimbra_cache_info, 0),
    ROUTINE(nimbra_list_streams, 0),
    // Added later, so that the routines above keep their places and arities.
    ROUTINE(nimbra_settings, 1),
    ROUTINE(nimbra_last_failure, 0),
    ROUTINE(nimbra_stream_status, 1),
    ROUTINE(nimbra_resolve_s3, 2),
    ROUTINE(nimbra_open_s3_source, 6),
    ROUTINE(nimbra_source_now, 1),
    ROUTINE(nimbra_open_gcs_endpoint, 4),
    ROUTINE(nimbra_stat, 3),
    ROUTINE(nimbra_list_page, 7),
    ROUTINE(nimbra_redact_url, 1),
    ROUTINE(nimbra_resolve_gcs, 2),
    ROUTINE(nimbra_open_gcs_source, 4),
    ROUTINE(nimbra_resolve_azure, 2),
    ROUTINE(nimbra_open_azure_source, 6),
    ROUTINE(nimbra_take_failure, 1),
    ROUTINE(nimbra_set_progress, 1),
    ROUTINE(nimbra_open_location, 4),
    ROUTINE(nimbra_setting_rules, 0),
    ROUTINE(nimbra_list_index, 3),
    ROUTINE(nimbra_disk_cache_info, 0),
    ROUTINE(nimbra_disk_cache_warning, 0),
    ROUTINE(nimbra_disk_cache_clear, 0),
    // Any object as plain bytes: downloads and connections.
    ROUTINE(nimbra_object_open, 4),
    ROUTINE(nimbra_object_fetch, 5),
    ROUTINE(nimbra_object_close, 1),
    ROUTINE(nimbra_object_connection, 2),
    // Planned reads, counted apart from the cache's lookups.
    ROUTINE(nimbra_planned_info, 0),
    ROUTINE(nimbra_stream_identity, 1),
    {nullptr, nullptr, 0}
};

// Every open file holds callbacks into this library, and tarnlib calls them
// until the file is closed, possibly by the garbage collector long after
// library.dynam.unload() has unloaded us. R would call R_unload_nimbra first
// only if it could find it, which dynamic lookup being off prevents. So the
// library pins itself: once loaded, it stays mapped for the life of the
// process, and open files keep working after an unload.
static void pin_library(void *address)
{
#ifndef _WIN32
    Dl_info info;
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);  // never closed, by intent
#else
    (void) address;
#endif
}

// R's count of interrupts not yet taken (set by its SIGINT handler); R
// declares it for front-ends and devices, which poll it like this.
extern "C" {
LibExtern int R_interrupts_pending;
}

// What the transfer code polls while it waits: the progress line is kept up
// to date there, then the user's interrupt is looked for. R writes a line end
// as it takes an interrupt, so the progress line goes first, or it would stay
// on the screen above.
static int transfer_poll_hook(void)
{
    if (R_interrupts_pending)
        progress_take_back();
    else
        progress_poll();
    return r_interrupt_hook();
}

extern "C" {

NIMBRA_EXPORT void R_init_nimbra(DllInfo *dll)
{
    pin_library(reinterpret_cast<void *>(&R_init_nimbra));
    R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    Init_TARN_Routines();
    tarn_bind_read_runs();
    // A failure here is not fatal: every transfer then fails with libcurl's
    // own message.
    curl_global_init(CURL_GLOBAL_ALL);
    cloud_init_fork_tracking();
    // The latching form: one Ctrl-C stops every transfer left in the R call.
    cloud_interrupt_hook = transfer_poll_hook;
    credential_interrupt_hook = r_interrupt_hook;  // a credential_process is waited for too
    // Token services reach the network through the transfer engine.
    install_token_fetch();
}

// Should R call this, open files are closed first: tarnlib would otherwise go
// on calling their callbacks, and libcurl would be gone under them. The
// connection pool goes before libcurl does.
NIMBRA_EXPORT void R_unload_nimbra(DllInfo *)
{
    close_open_files();
    cloud_transfer_engine_shutdown();
    curl_global_cleanup();
}

}  // extern "C"
