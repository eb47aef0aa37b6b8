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
  "cloud_stream_get_last_error", "cloud_stream_close")

test_that("every entry point is exported under its plain C name", {
  expect_length(unique(tarn_names), 83)
  exported <- probe_call("probe_exports", c(tarn_names, core_names))
  expect_equal(c(tarn_names, core_names)[!exported], character(0))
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
