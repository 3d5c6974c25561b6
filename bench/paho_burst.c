// Bursts of three QoS 0 publishes through the Paho C asynchronous client, as the daemon sends
// "card/found", "status" and "card/autoread" at the end of a tap: for each message, the time
// from the publish call to its completion. The client is the library alone, nothing of ours.
//
//   cc -O2 -o paho_burst bench/paho_burst.c -lpaho-mqtt3a -lpthread
//   paho_burst BROKER_PORT BURSTS
//
// Prints every message that took over 500 ms, then the worst time. A message that waits
// about a second while nothing else is published is held in the library's send queue until
// its send thread wakes on its own.
#include <MQTTAsync.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int done, connected;
static double sentAt[3], took[3];

static double nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void onSent(void* context, MQTTAsync_successData* data)
{
    (void)data;
    const int i = (int)(long)context;
    pthread_mutex_lock(&mu);
    took[i] = nowMs() - sentAt[i];
    ++done;
    pthread_cond_signal(&cv);
    pthread_mutex_unlock(&mu);
}

static void onConnected(void* context, MQTTAsync_successData* data)
{
    (void)context;
    (void)data;
    pthread_mutex_lock(&mu);
    connected = 1;
    pthread_cond_signal(&cv);
    pthread_mutex_unlock(&mu);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: paho_burst BROKER_PORT BURSTS\n");
        return 2;
    }
    char url[64];
    snprintf(url, sizeof url, "tcp://127.0.0.1:%s", argv[1]);
    const int bursts = atoi(argv[2]);
    MQTTAsync client;
    MQTTAsync_create(&client, url, "paho-burst", MQTTCLIENT_PERSISTENCE_NONE, NULL);
    MQTTAsync_connectOptions co = MQTTAsync_connectOptions_initializer;
    co.onSuccess = onConnected;
    co.cleansession = 1;
    if (MQTTAsync_connect(client, &co) != MQTTASYNC_SUCCESS)
        return 1;
    pthread_mutex_lock(&mu);
    while (!connected)
        pthread_cond_wait(&cv, &mu);
    pthread_mutex_unlock(&mu);
    int over = 0;
    double worst = 0;
    for (int k = 0; k < bursts; ++k) {
        pthread_mutex_lock(&mu);
        done = 0;
        pthread_mutex_unlock(&mu);
        for (int i = 0; i < 3; ++i) {
            MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
            ro.onSuccess = onSent;
            ro.context = (void*)(long)i;
            sentAt[i] = nowMs();
            MQTTAsync_send(client, "paho-burst/x", 5, "hello", 0, 0, &ro);
        }
        pthread_mutex_lock(&mu);
        while (done < 3)
            pthread_cond_wait(&cv, &mu);
        pthread_mutex_unlock(&mu);
        for (int i = 0; i < 3; ++i) {
            if (took[i] > worst)
                worst = took[i];
            if (took[i] > 500) {
                ++over;
                printf("burst %d, message %d: %.1f ms\n", k, i, took[i]);
            }
        }
        // The quiet of a search loop between two taps.
        usleep(300);
    }
    printf("%d bursts: worst %.1f ms, %d messages over 500 ms\n", bursts, worst, over);
    return 0;
}
