// SPDX-License-Identifier: Apache-2.0
// KelvaneViewFile_Impl: one view file, and the URL its "own.props" stream
// names (layout: docs/storage-format.md). Reads the file at most once
// successfully; while reading fails, every query tries again.
#ifndef TAM_TASKS_VIEWS_KELVANE_VIEW_FILE_IMPL_H
#define TAM_TASKS_VIEWS_KELVANE_VIEW_FILE_IMPL_H

#include "platform/string.h"

class KelvaneViewFile_Impl {
public:
    // rFilePath: the view file's full path.
    explicit KelvaneViewFile_Impl(const String& rFilePath);

    // Reads the referred URL. False when the file is missing or not a
    // storage file, has no "own.props" stream, the stream holds no
    // ".cache:" tag, or the tag's string cannot be read whole.
    bool init();
    bool isValid();
    // Empty while init fails.
    const String& getReferredURL();
    const String& getCacheFileName();

    // The name of the cache file that holds the URL's contents: the same for
    // the same URL, always one plain file name ending in ".scs" (at most
    // NAME_MAX bytes, no '/' or NUL), except for a URL ending in "://",
    // which gives the empty string.
    static String OwnURL2FileName(const String& rURL);

private:
    String aFilePath;
    String aReferredURL;
    String aCacheFileName;
    bool bValid : 1 = false;
};

#endif
