// getprop [NAME [DEFAULT]]: prints one property, or every property as "[name]: [value]".
#include <cutils/properties.h>
#include <stdio.h>

// With no argument, lists every property. With NAME, prints its value or an empty line. With NAME
// DEFAULT, prints DEFAULT when the property is missing or empty.
int main(int argc, char** argv) {
    if (argc > 3) {
        fprintf(stderr, "usage: getprop [NAME [DEFAULT]]\n");
        return 1;
    }
    if (argc == 1) {
        auto print = [](const char* key, const char* value, void*) {
            printf("[%s]: [%s]\n", key, value);
        };
        if (property_list(print, nullptr) != 0) {
            fprintf(stderr, "getprop: the property store is not available\n");
            return 1;
        }
        return 0;
    }
    // property_get writes up to PROPERTY_VALUE_MAX bytes.
    char value[PROPERTY_VALUE_MAX];
    property_get(argv[1], value, argc == 3 ? argv[2] : "");
    printf("%s\n", value);
    return 0;
}
