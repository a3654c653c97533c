// Measures for the metadata comparison script: the mean CIEDE2000 colour
// difference of two 8-bit sRGB image files (any format the tests decode).
//   pelloquin_meta_probe deltae A B
#include "test_support.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], "deltae") == 0) {
        Rgb a, b;
        if (!RefDecode(argv[2], &a) || !RefDecode(argv[3], &b)) return 1;
        double d = MeanDeltaE2000(a, b);
        if (d < 0) return 1;
        printf("%.2f\n", d);
        return 0;
    }
    fprintf(stderr, "usage: pelloquin_meta_probe deltae A B\n");
    return 2;
}
