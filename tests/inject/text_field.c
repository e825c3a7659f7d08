/* A small GTK window with one text field, driven by the injection tests.
 * It writes one line to standard output for each thing that happens, as
 * "kind<TAB>text": "focus" when its window gets the keyboard focus, "changed" with
 * the field's text after each change, "drawn" with the field's text once a change has
 * been painted and the X server has it (a screenshot then shows it), "activate" when
 * Return is pressed in the field,
 * and the answers to the commands it reads from standard input, one a line:
 *   copy TEXT   puts TEXT on the clipboard            -> "copied"
 *   select TEXT puts TEXT in the PRIMARY selection    -> "selected"
 *   clipboard   reads the clipboard's text            -> "clipboard" TEXT, or "clipboard-none"
 *   primary     reads the PRIMARY selection's text    -> "primary" TEXT, or "primary-none"
 *   clear       empties the field                     -> "cleared"
 * It ends at the end of its input. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static GtkWidget *field;
static gboolean change_to_draw = FALSE;

static void say(const char *kind, const char *text) {
    printf("%s\t%s\n", kind, text ? text : "");
    fflush(stdout);
}

static void on_changed(GtkEditable *editable, gpointer data) {
    (void)data;
    say("changed", gtk_entry_get_text(GTK_ENTRY(editable)));
    change_to_draw = TRUE;
}

/* After each painted frame: the first one after a change has drawn it. */
static void on_after_paint(GdkFrameClock *clock, gpointer data) {
    (void)clock;
    (void)data;
    if (!change_to_draw) return;
    change_to_draw = FALSE;
    gdk_display_sync(gtk_widget_get_display(field));
    say("drawn", gtk_entry_get_text(GTK_ENTRY(field)));
}

static void on_activate(GtkEntry *entry, gpointer data) {
    (void)data;
    say("activate", gtk_entry_get_text(entry));
}

static gboolean on_focus_in(GtkWidget *widget, GdkEvent *event, gpointer data) {
    (void)widget;
    (void)event;
    (void)data;
    say("focus", "");
    return FALSE;
}

static void answer_selection(GdkAtom selection, const char *kind, const char *none) {
    gchar *text = gtk_clipboard_wait_for_text(gtk_clipboard_get(selection));
    if (text) {
        say(kind, text);
        g_free(text);
    } else {
        say(none, "");
    }
}

static gboolean on_input(GIOChannel *channel, GIOCondition condition, gpointer data) {
    (void)condition;
    (void)data;
    gchar *line = NULL;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        gtk_main_quit();
        return FALSE;
    }
    if (!line) return TRUE;
    g_strchomp(line);
    if (strncmp(line, "copy ", 5) == 0) {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), line + 5, -1);
        say("copied", "");
    } else if (strncmp(line, "select ", 7) == 0) {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), line + 7, -1);
        say("selected", "");
    } else if (strcmp(line, "clipboard") == 0) {
        answer_selection(GDK_SELECTION_CLIPBOARD, "clipboard", "clipboard-none");
    } else if (strcmp(line, "primary") == 0) {
        answer_selection(GDK_SELECTION_PRIMARY, "primary", "primary-none");
    } else if (strcmp(line, "clear") == 0) {
        gtk_entry_set_text(GTK_ENTRY(field), "");
        say("cleared", "");
    }
    g_free(line);
    return TRUE;
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "koru text field");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 80);
    field = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), field);
    g_signal_connect(field, "changed", G_CALLBACK(on_changed), NULL);
    g_signal_connect(field, "activate", G_CALLBACK(on_activate), NULL);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    GIOChannel *input = g_io_channel_unix_new(0);
    g_io_channel_set_encoding(input, NULL, NULL);
    g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_input, NULL);

    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    g_signal_connect(gtk_widget_get_frame_clock(window), "after-paint", G_CALLBACK(on_after_paint), NULL);
    gtk_main();
    return 0;
}
