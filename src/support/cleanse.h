#ifndef VORLENT_SUPPORT_CLEANSE_H
#define VORLENT_SUPPORT_CLEANSE_H

#include <cstddef>

/** Zero len bytes at ptr in a way the optimiser may not drop as a dead store. */
void memory_cleanse(void* ptr, std::size_t len);

#endif // VORLENT_SUPPORT_CLEANSE_H
