// bootrename: carries out a script of renames and deletions and logs them to "rename.log".
// Its behaviour is not written yet: for now it is an empty GUI program.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return 0;
}
