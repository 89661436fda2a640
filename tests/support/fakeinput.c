/* A click on a KWin Wayland session, as a pointer would make it: through
 * KWin's fake input protocol (org_kde_kwin_fake_input), which KWin serves
 * to the clients it trusts (all of them with KWIN_WAYLAND_NO_PERMISSION_CHECKS
 * set, as the tests start it). The pointer moves to X,Y of the screen and
 * the button goes down and up; or a key (an evdev code) is pressed and let go.
 *
 *   corvane-fakeinput X Y left|right|move
 *   corvane-fakeinput key CODE
 *
 * Exits 0 once KWin has taken the events (a roundtrip), 1 otherwise. */

#include "fake-input-client-protocol.h"

#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

static struct org_kde_kwin_fake_input *fake_input;

static void global(void *data, struct wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    (void)data;
    /* keyboard_key is version 4. */
    if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
        fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
}

static void global_remove(void *data, struct wl_registry *registry, uint32_t name)
{
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

typedef void (*send_state)(struct org_kde_kwin_fake_input *, uint32_t code, uint32_t state);

/* A button or key down and up, as apart as a hand makes them; 0 once KWin
 * has taken both (a roundtrip). */
static int press_and_release(struct wl_display *display, send_state send, uint32_t code)
{
    /* Buttons and keys share the states: 1 pressed, 0 released. */
    send(fake_input, code, WL_POINTER_BUTTON_STATE_PRESSED);
    wl_display_roundtrip(display);
    usleep(50 * 1000);
    send(fake_input, code, WL_POINTER_BUTTON_STATE_RELEASED);
    return wl_display_roundtrip(display) >= 0 ? 0 : 1;
}

int main(int argc, char *argv[])
{
    const int key = argc == 3 && strcmp(argv[1], "key") == 0;
    if (argc != 4 && !key) {
        fprintf(stderr, "usage: %s X Y left|right|move | key CODE\n", argv[0]);
        return 2;
    }
    uint32_t button = 0;
    if (!key && strcmp(argv[3], "left") == 0)
        button = BTN_LEFT;
    else if (!key && strcmp(argv[3], "right") == 0)
        button = BTN_RIGHT;
    else if (!key && strcmp(argv[3], "move") != 0)
        return 2;
    struct wl_display *display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    if (!fake_input) {
        fprintf(stderr, "the compositor offers no fake input (version 4)\n");
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(fake_input, "corvane-fakeinput", "clicks of the tests");
    int status;
    if (key) {
        status = press_and_release(display, org_kde_kwin_fake_input_keyboard_key, (uint32_t)atoi(argv[2]));
    } else {
        org_kde_kwin_fake_input_pointer_motion_absolute(fake_input, wl_fixed_from_int(atoi(argv[1])),
                                                        wl_fixed_from_int(atoi(argv[2])));
        status = wl_display_roundtrip(display) >= 0 ? 0 : 1;
        /* The press only once the surface below has seen the pointer come
         * (its enter and motion, in its next frame). */
        if (button && status == 0) {
            usleep(300 * 1000);
            status = press_and_release(display, org_kde_kwin_fake_input_button, button);
        }
    }
    wl_display_disconnect(display);
    return status;
}
