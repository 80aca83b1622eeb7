// Diagnostics of the OCR module: standard error, one fixed prefix.
#pragma once

#include <cstdio>

#define OMBRIX_LOG(...)                      \
  do {                                       \
    std::fputs("OMBRIX_E_LOG ", stderr);     \
    std::fprintf(stderr, __VA_ARGS__);       \
  } while (0)
