/*
 * Gives the shared cache policy its single storage, constant-initialised to 1.
 */
#include <qvcore/core/QVConstants.h>

std::atomic<std::uint64_t> kQVNetworkDefaultRequestCachePolicy{1};
