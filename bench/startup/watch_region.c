/* Watches one rectangle of a window on an X display and prints a line each time its pixels
 * change, so the benchmark can tell when the page's text has reached its final look.
 *
 *     watch_region WIDTH HEIGHT X Y W H
 *
 * Waits for a viewable top-level window of WIDTH x HEIGHT, then grabs the rectangle (X, Y,
 * W, H inside that window) every millisecond or two and prints "<seconds> <hash>" with the
 * CLOCK_MONOTONIC time of every grab whose pixels differ from the one before. Runs until it
 * is terminated or the window goes away. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void pause_briefly(long nanoseconds)
{
    struct timespec ts = { 0, nanoseconds };
    nanosleep(&ts, NULL);
}

/* The first viewable child of the root window with the given size, or None. */
static Window find_window(Display* display, int width, int height)
{
    Window root_return, parent, *children = NULL;
    unsigned int count = 0;
    Window found = None;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count))
        return None;
    for (unsigned int i = 0; i < count && found == None; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable && a.width == width
            && a.height == height)
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

static int ignore_errors(Display* display, XErrorEvent* event)
{
    (void)display;
    (void)event;
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: watch_region WIDTH HEIGHT X Y W H\n");
        return 2;
    }
    int width = atoi(argv[1]), height = atoi(argv[2]);
    int x = atoi(argv[3]), y = atoi(argv[4]), w = atoi(argv[5]), h = atoi(argv[6]);
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "watch_region: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    Window window = None;
    while ((window = find_window(display, width, height)) == None)
        pause_briefly(1000000);
    printf("%.6f mapped\n", now());
    fflush(stdout);

    uint64_t last = 0;
    for (;;) {
        XImage* image = XGetImage(display, window, x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
        double at = now();
        if (!image)
            break;
        /* FNV-1a over the rows; the padding at the end of each row is left out. */
        uint64_t hash = 1469598103934665603ull;
        int row_bytes = w * image->bits_per_pixel / 8;
        for (int r = 0; r < h; ++r) {
            unsigned char const* p = (unsigned char const*)image->data + (long)r * image->bytes_per_line;
            for (int i = 0; i < row_bytes; ++i)
                hash = (hash ^ p[i]) * 1099511628211ull;
        }
        XDestroyImage(image);
        if (hash != last) {
            printf("%.6f %016llx\n", at, (unsigned long long)hash);
            fflush(stdout);
            last = hash;
        }
        pause_briefly(1000000);
    }
    return 0;
}
