// The o200k_base rank table, "<base64 token> <rank>" and a line feed per token, assembled into
// the library from src/coordination/o200k_base.tiktoken (written by
// scripts/convert-o200k-table.mjs, which checks its published SHA-256).
#include "coordination/o200k_table.hpp"

#ifndef TAVRIN_O200K_TABLE_PATH
#error "TAVRIN_O200K_TABLE_PATH must name o200k_base.tiktoken (set by CMakeLists.txt)"
#endif

asm(".pushsection .rodata.tavrin_o200k_table, \"a\", @progbits\n"
    ".balign 16\n"
    ".globl tavrin_o200k_table_begin\n"
    ".hidden tavrin_o200k_table_begin\n"
    "tavrin_o200k_table_begin:\n"
    ".incbin \"" TAVRIN_O200K_TABLE_PATH
    "\"\n"
    ".globl tavrin_o200k_table_end\n"
    ".hidden tavrin_o200k_table_end\n"
    "tavrin_o200k_table_end:\n"
    ".popsection\n");

extern "C" const char tavrin_o200k_table_begin[];
extern "C" const char tavrin_o200k_table_end[];

namespace tavrin::coordination {

std::string_view o200k_table_text() {
    return {tavrin_o200k_table_begin, static_cast<std::size_t>(tavrin_o200k_table_end - tavrin_o200k_table_begin)};
}

}  // namespace tavrin::coordination
