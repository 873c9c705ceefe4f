// Building a typed index of the right storage type from saved data that starts with an index
// header. The returned index is an ordinary typed index: it can be queried, grown and saved again.
#pragma once

#include <memory>

#include "index.h"
#include "metadata.h"
#include "streams.h"

// A typed index of the header's storage type whose graph body is read from `stream`, positioned
// just after the header. Takes ownership of the header. Throws std::domain_error when `header` is
// empty ("The provided file contains no Brontel parameter metadata. ...") or names an unknown
// storage type ("Unknown storage data type: N"), and whatever the graph loader throws for a bad
// body. Nothing is returned on failure.
std::unique_ptr<Index> loadTypedIndexFromMetadata(std::unique_ptr<brontel::Metadata::V1> header,
                                                  std::shared_ptr<InputStream> stream);

// Reads the header at the stream's position, then does what loadTypedIndexFromMetadata does. Data
// without a header is refused with the missing-metadata std::domain_error.
std::unique_ptr<Index> loadTypedIndexFromStream(std::shared_ptr<InputStream> stream);
