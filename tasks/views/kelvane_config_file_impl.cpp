// SPDX-License-Identifier: Apache-2.0
#include "tasks/views/kelvane_config_file_impl.h"

#include "framework/installation.h"
#include "platform/dir_entry.h"
#include "tasks/views/storage_stream_handles_impl.h"
#include "tasks/views/storage_stream_impl.h"

namespace {
constexpr const char* VIEWS_STREAM = ".Views";
constexpr uint32_t VIEWS_HEADER = 1;
}  // namespace

KelvaneConfigFile_Impl::KelvaneConfigFile_Impl(const String& rFilePath) : aFilePath(rFilePath) {}

const std::list<ViewFileEntry_Impl>& KelvaneConfigFile_Impl::getViews() {
    if (!aViews.empty() || aFilePath.IsEmpty()) return aViews;
    DirEntry aEntry(aFilePath, FSYS_STYLE_HOST);
    if (!aEntry.Exists(1)) return aViews;

    StorageStreamHandles_Impl aHandles(FullPath(aEntry), VIEWS_STREAM, store_AccessReadOnly);
    if (!aHandles.isOpen()) return aViews;
    StorageStream_Impl aStream(aHandles.getStream());
    uint32_t nHeader = 0;
    uint32_t nCount = 0;
    aStream >> nHeader >> nCount;
    // A damaged count must not make billions of attempts: the stream's end
    // ends the list.
    for (uint32_t i = 0; i < nCount && aStream.Good(); ++i) {
        String aPath;
        String aInfo;
        aStream >> aPath >> aInfo;
        if (!aStream.Good()) break;
        if (DirEntry(aPath, FSYS_STYLE_STORED).Exists(1)) aViews.emplace_back(aPath, aInfo);
    }
    return aViews;
}

bool KelvaneConfigFile_Impl::flush() {
    if (aFilePath.IsEmpty()) return false;
    DirEntry aEntry(aFilePath, FSYS_STYLE_HOST);
    if (aEntry.Exists(1)) return false;
    if (aViews.empty()) return true;

    // A new storage file is built aside and appears at its name only when
    // the last handle goes, so a half-written list never stands there.
    StorageStreamHandles_Impl aHandles(FullPath(aEntry), VIEWS_STREAM, store_AccessCreate);
    if (!aHandles.isOpen()) return false;
    StorageStream_Impl aStream(aHandles.getStream());
    aStream << VIEWS_HEADER << static_cast<uint32_t>(aViews.size());
    for (const ViewFileEntry_Impl& rEntry : aViews) aStream << rEntry.aViewPath << rEntry.aViewInfo;
    return true;
}
