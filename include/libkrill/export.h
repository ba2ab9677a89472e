#pragma once

// libkrill is built with hidden visibility; only what carries KRILL_EXPORT is part of
// the shared library's interface.
#define KRILL_EXPORT __attribute__((visibility("default")))
