tarn_names <- c(
  "TARN_R_SEXP2File", "TARN_R_SEXP2FileRoot", "TARN_R_SEXP2Obj", "TARN_R_Obj2SEXP",
  "TARN_R_Obj_SEXP2SEXP", "TARN_R_MakeFileObj", "TARN_R_Is_Logical", "TARN_R_Is_Factor",
  "TARN_R_Is_ExtType", "TARN_R_Set_IfFactor", "TARN_R_Array_Read", "TARN_R_Apply",
  "TARN_R_Append", "TARN_R_AppendEx", "TARN_R_Is_Element", "TARN_File_Create",
  "TARN_File_Open", "TARN_File_Open_Callback", "TARN_File_Close", "TARN_File_Sync",
  "TARN_File_Reopen", "TARN_File_Root", "TARN_Node_File", "TARN_Node_Load",
  "TARN_Node_Unload", "TARN_Node_Delete", "TARN_Node_GetClassName", "TARN_Node_ChildCount",
  "TARN_Node_Path", "TARN_Attr_Count", "TARN_Attr_Name2Index", "TARN_Array_DimCnt",
  "TARN_Array_GetDim", "TARN_Array_GetTotalCount", "TARN_Array_GetSVType",
  "TARN_Array_GetBitOf", "TARN_Array_ReadData", "TARN_Array_ReadDataEx",
  "TARN_Array_WriteData", "TARN_Array_AppendData", "TARN_Array_AppendString",
  "TARN_Array_AppendStrLen", "TARN_Iter_GetStart", "TARN_Iter_GetEnd", "TARN_Iter_GetHandle",
  "TARN_Iter_Offset", "TARN_Iter_Position", "TARN_Iter_GetInt", "TARN_Iter_GetFloat",
  "TARN_Iter_GetStr", "TARN_Iter_SetInt", "TARN_Iter_SetFloat", "TARN_Iter_SetStr",
  "TARN_Iter_RData", "TARN_Iter_RDataEx", "TARN_Iter_WData", "TARN_GetError",
  "TARN_SetError", "TARN_Parallel_InitMutex", "TARN_Parallel_DoneMutex",
  "TARN_Parallel_LockMutex", "TARN_Parallel_TryLockMutex", "TARN_Parallel_UnlockMutex",
  "TARN_Parallel_InitCondition", "TARN_Parallel_DoneCondition",
  "TARN_Parallel_SignalCondition", "TARN_Parallel_BroadcastCondition",
  "TARN_Parallel_WaitCondition", "TARN_Parallel_InitSuspend", "TARN_Parallel_DoneSuspend",
  "TARN_Parallel_Suspend", "TARN_Parallel_WakeUp", "TARN_Parallel_RunThreads",
  "TARN_Mach_GetNumOfCores", "TARN_Mach_GetCPULevelCache", "TARN_ArrayRead_Init",
  "TARN_ArrayRead_Free", "TARN_ArrayRead_Read", "TARN_ArrayRead_Eof",
  "TARN_ArrayRead_BalanceBuffer", "TARN_Load_Matrix", "TARN_New_SpCMatrix",
  "TARN_New_SpCMatrix2")

core_names <- c(
  "R_init_nimbra", "R_unload_nimbra", "Init_TARN_Routines",
  "cloud_interrupt_hook", "cloud_set_timeouts", "cloud_set_max_retries",
  "cloud_set_ca_bundle", "nimbra_set_max_cache_size", "nimbra_get_max_cache_size",
  "cloud_total_retries", "cloud_curl_setup", "cloud_curl_callback", "cloud_should_retry",
  "cloud_transfer_interrupted", "cloud_format_error", "cloud_init_fork_tracking",
  "cloud_check_reinit_curl",
  "cache_init", "cache_free", "cache_get", "cache_put", "cache_clear_all",
  "cloud_stream_create", "cloud_stream_read", "cloud_stream_seek", "cloud_stream_getsize",
  "cloud_stream_get_last_error", "cloud_stream_close", "cloud_stream_read_ranges")

# The rest of the public interface: the curl backend, the request text
# utilities, the provider interface and the providers.
more_names <- c(
  "cloud_stream_create_ex", "curl_backend_create", "curl_backend_vtable",
  "curl_backend_batch",
  "cloud_url_encode_path", "cloud_base64_encode", "cloud_base64_decode", "cloud_utc_time",
  "cloud_split_endpoint",
  "curl_request_add_header",
  "http_provider_create", "http_provider", "s3_provider_create", "s3_provider",
  "gcs_provider_create", "gcs_provider",
  "azure_provider_create", "azure_provider")

# Internals that other code must not reach: the stream registry, the R argument
# helpers and interrupt check, the .Call routines (R finds them through the
# registered table), the settings globals, the digests and the redaction, and
# what the library uses of its own that no documented interface needs (the
# handle release, the GCS endpoint, the request helpers that went with
# longer request records).
internal_names <- c(
  "open_streams", "r_string_arg", "r_named_string_arg", "r_interrupt_pending",
  "r_interrupt_hook", "r_interrupt_take", "nimbra_open_http", "nimbra_list_streams",
  "nimbra_settings", "cloud_connect_timeout_s", "cloud_max_retries", "cloud_ca_bundle_path",
  "tarn_api", "sha256_digest", "hmac_sha256", "kRedactedMark",
  "cloud_release_curl", "gcs_provider_create_with_endpoint", "curl_request_url",
  "curl_request_release")

test_that("every entry point is exported under its plain C name", {
  expect_length(unique(tarn_names), 83)
  public <- c(tarn_names, core_names, more_names)
  exported <- probe_call("probe_exports", public)
  expect_equal(public[!exported], character(0))
  hidden <- !probe_call("probe_exports", internal_names)
  expect_equal(internal_names[!hidden], character(0))
})

test_that("the library's dynamic symbols are exactly the public entry points", {
  nm <- Sys.which("nm")
  if (!nzchar(nm)) skip("nm (binutils) is not installed, so the exported symbols are not listed")
  so <- getLoadedDLLs()[["nimbra"]][["path"]]
  out <- suppressWarnings(system2(nm, c("-D", "--defined-only", shQuote(so)),
                                  stdout = TRUE, stderr = TRUE))
  expect_null(attr(out, "status"), info = paste(out, collapse = "\n"))
  # "address type name"
  symbols <- unique(sub("^\\S*\\s+\\S+\\s+", "", out))
  # The standard library's templates instantiated here keep the default
  # visibility that its headers give namespace std (and __gnu_cxx); they are
  # the standard library's code, not nimbra's interface.
  standard <- grepl("^_Z(T[ISV]|GV)?Z?N?[VKr]*(St|S[abdios]|9__gnu_cxx)", symbols)
  expect_setequal(symbols[!standard], c(tarn_names, core_names, more_names))
})

test_that("the forwarders reach tarnlib", {
  expect_gt(probe_call("probe_cores"), 0)
  for (text in c("plain", "100%d done %s", strrep("x", 3000))) {
    expect_identical(probe_call("probe_error_slot", text), text)
  }

  path <- tempfile(fileext = ".tarn")
  f <- tarnlib::tarn_create(path)
  tarnlib::tarn_add(f, "a", 1:3)
  tarnlib::tarn_add(f, "b")
  tarnlib::tarn_set_attr(f, "note", "hello")
  tarnlib::tarn_close(f)
  expect_identical(probe_call("probe_open_local", path), c(2L, 1L))
  expect_error(probe_call("probe_open_local", tempfile()), "\\S")
})
