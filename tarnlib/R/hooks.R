# Condition hooks. A package that opens files by means of its own (from a
# URL, through the callback interface, say) marks them with its name, in the
# attribute "pkgname" of the file object's "filename" element, and records
# the details of its failures its own way. tarnlib's .Call routines can only
# raise plain errors with the failure's text; the opener's hook turns such an
# error into the condition its users expect (with a class and fields of its
# own). When the error comes from a failure that the opener's callback
# numbered while this very call ran (Tarnkit::CallbackError), the error
# carries that number as `failure_id`, so the hook finds its record by number.
# tarnlib knows nothing of any opener beyond its name and its hook.

hook_registry <- new.env(parent = emptyenv())

tarn_register_condition_hook <- function(pkgname, hook) {
  if (!is.character(pkgname) || length(pkgname) != 1L || is.na(pkgname) || !nzchar(pkgname)) {
    tarn_stop("'pkgname' must be one non-empty string: the name the opening package gives its files",
              "tarn_argument_error", sys.call())
  }
  if (!is.null(hook) && !is.function(hook)) {
    tarn_stop("'hook' must be a function(error, file) or NULL (to remove the hook)",
              "tarn_argument_error", sys.call())
  }
  old <- get0(pkgname, envir = hook_registry, inherits = FALSE)
  if (is.null(hook)) {
    if (exists(pkgname, envir = hook_registry, inherits = FALSE)) rm(list = pkgname, envir = hook_registry)
  } else {
    assign(pkgname, hook, envir = hook_registry)
  }
  invisible(old)
}

# The hook of the package that opened the file of `x` (a file or node
# object), or NULL. Cheap, as it runs before every call: with no hook
# registered it looks at nothing, and a file without "pkgname" (one that
# tarn_open() or tarn_create() made) stops at one attribute.
condition_hook <- function(x) {
  if (!length(hook_registry)) return(NULL)
  file <- if (inherits(x, "tarn_node") && is.list(x)) .subset2(x, "file") else x
  if (!inherits(file, "tarn_file") || !is.list(file)) return(NULL)
  pkg <- attr(.subset2(file, "filename"), "pkgname", exact = TRUE)
  if (!is.character(pkg) || length(pkg) != 1L || is.na(pkg) || !nzchar(pkg)) return(NULL)
  get0(pkg, envir = hook_registry, inherits = FALSE)
}

# Evaluates `expr` (a .Call on `x`, whose opener registered `hook`). An error
# goes to the hook, and the condition the hook returns is raised instead; the
# original error when the hook returns NULL (the error is not the opener's),
# anything but an error, or fails itself, so that a broken hook never hides
# the failure. The error names the call of tarnlib's function, as it would
# without a hook. Only errors reach a hook: an interrupt or a warning goes on
# untouched.
through_hook <- function(hook, x, expr) {
  call <- sys.call(-1L)
  tryCatch(expr, error = function(e) {
    e$call <- call
    file <- if (inherits(x, "tarn_node")) .subset2(x, "file") else x
    replacement <- tryCatch(hook(e, file), error = function(hook_error) NULL)
    stop(if (inherits(replacement, "error")) replacement else e)
  })
}
