// Marks the interface of the library; everything else is built hidden.
#pragma once
#define MCPT_EXPORT __attribute__((visibility("default")))
