/*
 * Reads the two launch markers into a LaunchContext, then unsets them so each reason for the start
 * is seen only once per process.
 */
#include "LaunchContext.h"

#include "AppIdentity.h"

#include <QtGlobal>

LaunchContext LaunchContext::takeFromEnvironment()
{
    LaunchContext context;
    // Exact, case-sensitive comparisons.
    context.launchAgent = qEnvironmentVariable("VERBLY_LAUNCH_AGENT") == AppIdentity::launchAgentLabel;
    context.loginItem = qEnvironmentVariable("VERBLY_LAUNCHED_AT_LOGIN") == QLatin1String("1");
    qunsetenv("VERBLY_LAUNCH_AGENT");
    qunsetenv("VERBLY_LAUNCHED_AT_LOGIN");
    return context;
}
