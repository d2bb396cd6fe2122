// Compiled into every program of a sanitizer build: the runtime reads these options before
// `main`, so a daemon or worker started with an environment of its own still writes its reports
// (one file per process) into the build's report directory. Options in the environment still
// override them.
#ifndef TAVRIN_SANITIZER_LOG_DIR
#error "TAVRIN_SANITIZER_LOG_DIR names the report directory"
#endif

#define TAVRIN_SANITIZER_EXPORT extern "C" __attribute__((visibility("default"), used))

#if defined(__SANITIZE_ADDRESS__)
TAVRIN_SANITIZER_EXPORT const char* __asan_default_options() {
    return "log_path=" TAVRIN_SANITIZER_LOG_DIR "/asan:detect_leaks=1:abort_on_error=0";
}
TAVRIN_SANITIZER_EXPORT const char* __ubsan_default_options() {
    return "log_path=" TAVRIN_SANITIZER_LOG_DIR "/ubsan:print_stacktrace=1:halt_on_error=0";
}
#endif

#if defined(__SANITIZE_THREAD__)
TAVRIN_SANITIZER_EXPORT const char* __tsan_default_options() {
    return "log_path=" TAVRIN_SANITIZER_LOG_DIR "/tsan:halt_on_error=0:second_deadlock_stack=1";
}
#endif
