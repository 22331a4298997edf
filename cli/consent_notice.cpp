/*
 * Holds the French data-use notice as structured text and lays it out as one plain string for a
 * terminal. The wording sits in a single constant, and the layout function reads it through the
 * accessor, adding only line feeds and list dashes. A change of wording therefore belongs in the
 * constant and a change of spacing in the layout function.
 */
#include "consent_notice.h"

namespace merlon::cli {

// Each call returns a reference to the same object, which lives until the program exits, so
// callers can keep the reference without copying.
const ConsentNoticeText &consentNoticeText()
{
    // Built once, on the first call, even if several threads make that call together. The
    // initializer is positional: title, introduction, sections, notice, confirmation. Four of the
    // five are QString, so swapping two of them would still compile and just print in the wrong
    // place. Neighbouring literals inside one QStringLiteral are joined with nothing between them,
    // so each piece carries its own trailing space.
    static const ConsentNoticeText text{
        QStringLiteral("Utilisation des données VPN"),
        QStringLiteral("Avant d’activer le VPN, merci de lire et confirmer les informations ci-dessous. "
                       "Le VPN sert uniquement à fournir la fonctionnalité réseau de l’application. "
                       "Aucune donnée VPN listée ici n’est envoyée à nos serveurs avant votre "
                       "consentement explicite."),
        {
            {QStringLiteral("Données collectées"),
             {QStringLiteral("Identifiant ou email du compte authentifié"),
              QStringLiteral("Device ID aléatoire généré par l’application pour gérer le service VPN, "
                             "notamment l’attribution IP"),
              QStringLiteral("Adresse IP attribuée au tunnel VPN et serveur VPN utilisé"),
              QStringLiteral("Statut de connexion VPN, par exemple connecté ou déconnecté"),
              QStringLiteral("Volume de données consommé si nécessaire pour gérer le service, la "
                             "stabilité ou les limites d’usage"),
              QStringLiteral("Paramètres techniques nécessaires à l’établissement du tunnel, notamment "
                             "clé publique WireGuard et configuration réseau"),
              QStringLiteral("Logs d’erreur minimaux pour diagnostiquer les problèmes de connexion")}},
            {QStringLiteral("Données non collectées"),
             {QStringLiteral("Historique de navigation"), QStringLiteral("Requêtes DNS"),
              QStringLiteral("Contenu des sites web"), QStringLiteral("Contenu des messages"),
              QStringLiteral("Contenu des paquets réseau"),
              QStringLiteral("Activité internet de l’utilisateur")}},
            {QStringLiteral("Utilisation et stockage"),
             {QStringLiteral("Authentifier les utilisateurs autorisés"),
              QStringLiteral("Établir et maintenir le tunnel VPN"),
              QStringLiteral("Attribuer une adresse VPN et rattacher cette attribution à votre appareil"),
              QStringLiteral("Suivre l’état opérationnel du service VPN"),
              QStringLiteral("Diagnostiquer les échecs de connexion"),
              QStringLiteral("Prévenir les abus et maintenir la stabilité du service"),
              QStringLiteral("Stocker les données opérationnelles nécessaires sur les serveurs "
                             "sécurisés de Merlon situés en Suisse")}},
        },
        QStringLiteral("Ces données ne sont pas utilisées pour la publicité, le profilage, le suivi "
                       "inter-applications ou l’analyse de l’activité internet. Les données liées au "
                       "VPN ne sont pas vendues, louées ou partagées avec des tiers à des fins "
                       "marketing, publicitaires, de profilage ou de tracking."),
        QStringLiteral("Je comprends quelles données sont collectées et comment elles sont utilisées. "
                       "Je consens à leur envoi aux serveurs de Merlon pour activer et exploiter le "
                       "service VPN."),
    };
    return text;
}

QString consentNoticeForTerminal()
{
    const ConsentNoticeText &text = consentNoticeText();
    // The introduction ends with one line feed and a section begins with another, which leaves a
    // blank line above the section title.
    QString out = text.title + QStringLiteral("\n\n") + text.introduction + QStringLiteral("\n");
    for (const ConsentSection &section : text.sections) {
        // A section T with the items a and b becomes "\nT\n- a\n- b\n".
        out += QStringLiteral("\n") + section.title + QStringLiteral("\n");
        for (const QString &item : section.items)
            out += QStringLiteral("- ") + item + QStringLiteral("\n");
    }
    // The text ends without a line feed; Console::out() and Console::err() add one.
    out += QStringLiteral("\n") + text.notice + QStringLiteral("\n\n") + text.confirmation;
    return out;
}

} // namespace merlon::cli
