/*
 * Supplies the build's version as a string literal with static lifetime.
 */
namespace tavrin::cli {
const char* build_version() { return "0.1.0"; }
}
