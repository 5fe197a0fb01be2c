// SPDX-License-Identifier: Apache-2.0
#include "tasks/copyfiles/copy_script_value.h"

#include <string_view>

void EraseQuotes(String& rText) {
    rText.EraseLeadingChars('"').EraseTrailingChars('"');
}

CopyScriptValue::CopyScriptValue(String aValue) {
    // The profile keeps every byte after "=": a blank written after it
    // ("key" = "value") would leave the opening quote inside the value.
    std::string_view aText = aValue.View();
    while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t'))
        aText.remove_prefix(1);
    while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t')) aText.remove_suffix(1);
    aValue = String(aText);
    EraseQuotes(aValue);
    String* aFields[] = {&aDestination, &aExclusions, &aDates, &aCreateFlag};
    // One pass over the value: each piece starts where the last one ended.
    uint16_t nIndex = 0;
    for (String* pField : aFields) {
        if (nIndex == STRING_NOTFOUND) break;
        *pField = aValue.GetToken(0, '|', nIndex);
        pField->EraseLeadingChars(' ').EraseTrailingChars(' ');
    }
}
